#!/usr/bin/env python3
"""Reads the JSON results bench/run collected and prints one table of ratios, as Markdown.

usage: ratios.py <folder with <program>.json files>
Every figure is the median over the run's repetitions.
"""
import json
import os
import sys

NGINX = "nginx"
NGINX_OWN = "nginx (the program's own)"
STANDIN = "Python stand-in"
NONE = "none"


def load(folder):
    """The median of every benchmark, the context of every program, and every aggregate
    (mean, median, spread) by benchmark."""
    runs, context, aggregates = {}, {}, {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".json"):
            continue
        program = name[: -len(".json")]
        try:
            with open(os.path.join(folder, name)) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        context[program] = data.get("context", {})
        for bench in data.get("benchmarks", []):
            if bench.get("run_type") == "aggregate":
                aggregates.setdefault((program, bench["run_name"]), {})[bench.get("aggregate_name")] = bench
                if bench.get("aggregate_name") != "median":
                    continue
            runs[(program, bench["run_name"])] = bench
    return runs, context, aggregates


def micros(bench, field="real_time"):
    """A time of a benchmark in microseconds: its real time, or another field such as cpu_time."""
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[bench.get("time_unit", "ns")]
    return bench[field] * scale


def fmt_time(us):
    if us is None:
        return "n/a"
    if us >= 1000:
        return "%.2f ms" % (us / 1000)
    if us < 1:
        return "%.0f ns" % (us * 1000)
    return "%.1f µs" % us


def fmt_count(value):
    return "%.0f" % value if abs(value) >= 1000 else "%.3g" % value


def fmt_ratio(value):
    if value is None:
        return "n/a"
    return "%.2g" % value if value < 0.01 else "%.2f" % value


class Table:
    def __init__(self, runs, aggregates=None):
        self.runs = runs
        self.aggregates = aggregates or {}
        self.rows = []

    def spread(self, program, bench, counter):
        """ "min–max over N runs" of a counter where the benchmark reports its extremes, else its
        standard deviation."""
        found = self.aggregates.get((program, bench["run_name"]), {})
        runs = bench.get("repetitions", "?")
        low, high = found.get("min", {}).get(counter), found.get("max", {}).get(counter)
        if low is not None and high is not None:
            return "%.2f–%.2f over %s runs" % (low, high, runs)
        deviation = found.get("stddev", {}).get(counter)
        if deviation is not None:
            return "standard deviation %.2f over %s runs" % (deviation, runs)
        return ""

    def variation(self, program, bench):
        """The coefficient of variation of a benchmark's real time over its runs."""
        return self.aggregates.get((program, bench["run_name"]), {}).get("cv", {}).get("real_time")

    def find(self, program, prefix, threads=None):
        for (prog, name), bench in self.runs.items():
            if prog != program or not name.startswith(prefix):
                continue
            if threads is not None and not name.endswith("threads:%d" % threads):
                continue
            if "error_occurred" in bench and bench["error_occurred"]:
                return None
            return bench
        return None

    def add(self, what, server, figures, ratio, goal=""):
        self.rows.append((what, server, figures, fmt_ratio(ratio), goal))

    def pair(self, what, server, program, ours, theirs, threads=None, goal="", throughput=False):
        a, b = self.find(program, ours, threads), self.find(program, theirs, threads)
        if a is None or b is None:
            self.add(what, server, "not run", None, goal)
            return
        ta, tb = micros(a), micros(b)
        if throughput:
            figures = "%.0f vs %.0f per s" % (1e6 / ta, 1e6 / tb)
            if "cpu_time" in a and "cpu_time" in b:
                figures += "; CPU %.1f vs %.1f µs a request" % (micros(a, "cpu_time"), micros(b, "cpu_time"))
            spread = [self.variation(program, x) for x in (a, b)]
            if None not in spread:
                figures += " (time's variation %.0f%% / %.0f%% over %s runs)" % (
                    spread[0] * 100, spread[1] * 100, a.get("repetitions", "?"))
            self.add(what, server, figures, tb / ta, goal)
        else:
            self.add(what, server, "%s vs %s" % (fmt_time(ta), fmt_time(tb)), ta / tb, goal)

    def counter_ratio(self, what, server, program, name, goal="", threads=None):
        bench = self.find(program, name, threads)
        if bench is None or "ratio" not in bench:
            self.add(what, server, "not run", None, goal)
            return
        figures = "%s vs %s" % (fmt_time(bench.get("library_us")), fmt_time(bench.get("bare_us")))
        self.add(what, server, figures, bench["ratio"], goal)

    def inverse_counter_ratio(self, what, server, program, name, goal="", threads=None):
        bench = self.find(program, name, threads)
        if bench is None or "ratio" not in bench:
            self.add(what, server, "not run", None, goal)
            return
        figures = "%s vs %s per call" % (fmt_time(bench.get("library_us")), fmt_time(bench.get("bare_us")))
        self.add(what, server, figures, 1 / bench["ratio"], goal)

    def absolute(self, what, server, program, name, counters=None):
        bench = self.find(program, name)
        if bench is None:
            self.add(what, server, "not run", None)
            return
        if counters:
            figures = " / ".join("%s %s" % (c, fmt_count(bench.get(c, float("nan")))) for c in counters)
        else:
            figures = fmt_time(micros(bench))
        self.add(what, server, figures, None)

    def print(self):
        print("| what | server | figures | ratio | goal |")
        print("|---|---|---|---|---|")
        for row in self.rows:
            print("| %s |" % " | ".join(row))


def stream_rows(t):
    """The streamed bodies: peak memory of 1 GiB each way in a child, and throughput."""
    for direction, arg in (("upload", 1), ("download", 0)):
        bench = t.find("stream", "BM_Stream1GiB/upload:%d/" % arg)
        what = "streamed 1 GiB %s through the round trip, in a child process" % direction
        if bench is None or "library_peak_mib" not in bench:
            t.add("%s: peak RSS (library / raw libcurl)" % what, NGINX, "not run", None, "< 32 MiB")
            t.add("%s: throughput vs raw libcurl streaming, one run each" % what, NGINX, "not run", None, "≥ 0.95")
            continue
        t.add("%s: peak RSS (library / raw libcurl)" % what, NGINX,
              "%.1f / %.1f MiB" % (bench["library_peak_mib"], bench["raw_peak_mib"]), None, "< 32 MiB")
        t.add("%s: throughput vs raw libcurl streaming, one run each" % what, NGINX,
              "%.0f vs %.0f MiB/s" % (bench["library_mib_s"], bench["raw_mib_s"]),
              bench["library_mib_s"] / bench["raw_mib_s"], "≥ 0.95")
    for direction, arg in (("upload", 1), ("download", 0)):
        bench = t.find("stream", "BM_StreamThroughput/upload:%d/" % arg)
        what = "streamed 256 MiB %s vs raw libcurl streaming, in turn, 4 each" % direction
        if bench is None or "library_mib_s" not in bench:
            t.add(what, NGINX, "not run", None, "≥ 0.95")
            continue
        t.add(what, NGINX, "%.0f vs %.0f MiB/s" % (bench["library_mib_s"], bench["raw_mib_s"]),
              bench["library_mib_s"] / bench["raw_mib_s"], "≥ 0.95")


def main():
    folder = sys.argv[1]
    runs, context, aggregates = load(folder)
    t = Table(runs, aggregates)
    for transport in ("loopback", "unix"):
        for threads in (1, 8, 32):
            goal = "≤ 1.05" if threads == 1 else "throughput ≥ 0.95× (time ≤ 1.05)"
            t.pair("`PerformRaw` vs raw libcurl, reused handle, %s, %d thread%s, separate benchmarks"
                   % (transport, threads, "s" if threads > 1 else ""), NGINX_OWN, "transport",
                   "BM_PerformRaw/%s" % transport, "BM_RawCurl/%s" % transport, threads, goal)
    for transport, arg in (("loopback", 0), ("unix", 1)):
        for threads in (1, 8, 32):
            goal = "≤ 1.05" if threads == 1 else "throughput ≥ 0.95× (ratio ≤ 1.05)"
            t.counter_ratio("`PerformRaw` vs raw libcurl, %s, %d thread%s, in turn in each iteration"
                            % (transport, threads, "s" if threads > 1 else ""), NGINX, "agent",
                            "BM_PerformRawVsRawCurl/unix:%d/" % arg, goal, threads)
    for limit in (0, 8):
        for threads in (32, 128):
            t.pair("`PerformRaw` vs raw libcurl, loopback, %d threads, %s, throughput"
                   % (threads, "a limit of 8 in flight (raw libcurl held to 8 too)" if limit else "no limit"),
                   NGINX_OWN, "transport", "BM_PerformRawAtScale/limit:%d/" % limit,
                   "BM_RawCurlAtScale/limit:%d/" % limit, threads, "≥ 0.97", throughput=True)
    for blocked in (32, 256):
        t.absolute("`AbortAll` of %d blocked requests, over 100 repetitions" % blocked, NGINX_OWN, "transport",
                   "BM_AbortAllBlocked/%d/" % blocked, ["median_ms", "max_ms"])
    floor = t.find("transport", "BM_BareShutdownBlocked/256/")
    for what, name in (("`AbortAll` on a connection", "BM_AbortAllBlocked/256/"),
                       ("`tav_client_abort_all` ending `tav_client_http_roundtrip` calls",
                        "BM_ClientAbortAllBlocked/256/")):
        what += " of 256 blocked requests vs shutting down 256 bare sockets blocked in poll (median; max; CPU)"
        abort = t.find("transport", name)
        if not (abort and floor and "median_ms" in abort and "median_ms" in floor):
            t.add(what, NGINX_OWN, "not run", None)
            continue
        figures = "%.2f ms vs %.2f ms; max %.2f ms vs %.2f ms" % (abort["median_ms"], floor["median_ms"],
                                                                  abort["max_ms"], floor["max_ms"])
        if "cpu_median_ms" in abort and "cpu_median_ms" in floor:
            figures += "; CPU %.1f ms vs %.1f ms" % (abort["cpu_median_ms"], floor["cpu_median_ms"])
        spread = t.spread("transport", abort, "median_ms")
        if spread:
            figures += " (median in ms: %s)" % spread
        t.add(what, NGINX_OWN, figures, abort["median_ms"] / floor["median_ms"], "≤ 1.2; max ≤ 10 ms")
    t.absolute("handles created for 10,000 requests", NGINX_OWN, "transport", "BM_HandlesFor10000Requests",
               ["handles_created"])
    plural = lambda n: "%d thread%s" % (n, "s" if n > 1 else "")
    for threads in (1, 8, 32):
        t.counter_ratio("`tav_client_ping` vs `PerformRaw`, %s" % plural(threads), NGINX, "agent", "BM_Ping/",
                        "≤ 1.05", threads)
    for threads in (1, 8, 32):
        t.counter_ratio("`tav_client_http_roundtrip` vs `PerformRaw`, %s" % plural(threads), NGINX, "agent",
                        "BM_Roundtrip/", "≤ 1.05", threads)
    for threads in (1, 8, 32):
        t.inverse_counter_ratio("round trip through one client vs raw libcurl with a handle per thread, %s, "
                                "throughput" % plural(threads), NGINX, "agent", "BM_RoundtripVsRawCurl/",
                                "≥ 0.95" if threads > 1 else "", threads)
    t.counter_ratio("`tav_client_get_auth_token` vs the bare token exchange", NGINX, "agent", "BM_GetAuthToken")
    t.counter_ratio("`tav_client_get_auth_token` with the token kept vs asking the server for it", NGINX,
                    "token_cache", "BM_KeptVsAskedToken")
    for threads in (1, 8):
        t.counter_ratio("kept `tav_client_get_auth_token` vs a mutex and a copy of the token, %s" % plural(threads),
                        NGINX, "token_cache", "BM_KeptTokenVsMutexAndCopy", "near a mutex and a copy", threads)
    short = t.find("token_cache", "BM_ShortLivedTokensEightThreads")
    what = ("8 threads x 10 s, 3-second tokens, lead 1000 ms: \"/idp/token\" requests for the scope and for the own "
            "token (bound: one per shortest token life, plus one); least life left of a token handed out")
    if short is None or "requests_bound" not in short:
        t.add(what, STANDIN, "not run", None, "≤ bound; ≥ 500 ms")
    else:
        t.add(what, STANDIN, "%.0f and %.0f requests (bound %.1f); %.0f ms; %s calls per s"
              % (short["requests_scope"], short["requests_own"], short["requests_bound"], short["least_left_ms"],
                 fmt_count(short["calls_per_s"])), None, "≤ bound; ≥ 500 ms")
    for direction, name in (("download", "BM_Download"), ("upload", "BM_Upload")):
        for size, label in ((1024, "1 KB"), (1 << 20, "1 MB"), (10 << 20, "10 MB")):
            t.counter_ratio("round trip, %s of %s, vs raw libcurl" % (direction, label), NGINX, "agent",
                            "%s/%d/" % (name, size), "≤ 1.10" if size == 10 << 20 else "")
    t.counter_ratio("serverless exchange (`Curl::Perform`), upload of 1 KB, vs raw libcurl", NGINX, "agent",
                    "BM_DirectUpload/1024/")
    for direction, arg in (("download", 0), ("upload", 1)):
        t.absolute("heap bytes allocated by a round trip, %s of 10 MB, in bodies (library / raw libcurl)"
                   % direction, NGINX, "memory", "BM_BodyCopies/upload:%d/" % arg, ["library_bodies", "raw_bodies"])
    t.absolute("heap bytes per idle client (connected, one handle kept)", NGINX, "memory", "BM_IdleClient",
               ["bytes_per_client"])
    ours, raw = t.find("memory", "BM_RequestsInFlight/32/"), t.find("memory", "BM_RawRequestsInFlight/32/")
    if ours and raw and "bytes_per_request" in ours and "bytes_per_request" in raw:
        t.add("heap bytes per request in flight (32 at once) vs raw libcurl with a handle per request", NGINX,
              "%.0f vs %.0f" % (ours["bytes_per_request"], raw["bytes_per_request"]),
              ours["bytes_per_request"] / raw["bytes_per_request"], "libcurl's handle + the request's bytes")
    else:
        t.add("heap bytes per request in flight (32 at once) vs raw libcurl", NGINX, "not run", None)
    stream_rows(t)
    for operation, arg, goal in (("get_value", 0, "≤ 1.2"), ("set_value", 1, "≤ 1.5")):
        for lines in (10, 300, 3000, 30000):
            t.counter_ratio("`tav_config_%s` vs yaml-cpp `LoadFile`%s, %d lines"
                            % (operation, " + emit + write, fsync, rename" if arg else "", lines), NONE, "config",
                            "BM_ConfigBySize/lines:%d/set:%d" % (lines, arg), goal)
    for lines in (10, 1000, 3000, 10000, 30000):
        get = t.find("config_read", "BM_ConfigGetVsRead/lines:%d/" % lines)
        parse = t.find("config_read", "BM_YamlCppLoadFile/lines:%d/" % lines)
        what = "`tav_config_get_value`, unchanged file, vs reading its bytes, %d lines" % lines
        if get is None or "ratio" not in get:
            t.add(what, NONE, "not run", None)
            continue
        figures = "%s vs %s" % (fmt_time(get["library_us"]), fmt_time(get["bare_us"]))
        spread = t.spread("config_read", get, "ratio")
        if spread:
            figures += " (ratio %s)" % spread
        if parse is not None:
            figures += "; yaml-cpp `LoadFile` %s (%.0f× the get)" % (fmt_time(micros(parse)),
                                                                   micros(parse) / get["library_us"])
        t.add(what, NONE, figures, get["ratio"], "≤ 3" if lines == 10 else "≤ 2")
    for threads in (1, 8):
        t.pair("`tav_client_ping` vs `PerformRaw`, %s" % plural(threads), STANDIN, "client", "BM_ClientPing",
               "BM_BarePing", threads)
    t.pair("`GetAuthToken` vs the bare token exchange", STANDIN, "client", "BM_GetAuthToken", "BM_BareTokenExchange")
    for threads in (1, 8):
        t.counter_ratio("`tav_client_http_roundtrip` vs `PerformRaw`, %s" % plural(threads), STANDIN, "operations",
                        "BM_HttpRoundtrip", "", threads)
    t.counter_ratio("verify, keys fetched every call, vs bare \"/idp/keys\" + OpenSSL verify", STANDIN,
                    "operations", "BM_VerifyAuthToken")
    for keys in (1, 10, 100, 1000):
        t.counter_ratio("verify with the kept key set vs OpenSSL decode + verify, %d key%s"
                        % (keys, "s" if keys > 1 else ""), NGINX, "verify", "BM_VerifyKept/keys:%d/" % keys,
                        "≤ 1.3")
    for keys in (1, 10, 100, 1000):
        t.counter_ratio("verify, keys fetched every call, vs bare \"/idp/keys\" + OpenSSL verify, %d key%s"
                        % (keys, "s" if keys > 1 else ""), NGINX, "verify", "BM_VerifyFetched/keys:%d/" % keys)
    kept, fetched = t.find("verify", "BM_VerifyKept/keys:1/"), t.find("verify", "BM_VerifyFetched/keys:1/")
    if kept and fetched and "library_us" in kept and "library_us" in fetched:
        t.add("verify fetched every call vs kept key set, 1 key (speed-up)", NGINX,
              "%s vs %s" % (fmt_time(fetched["library_us"]), fmt_time(kept["library_us"])),
              fetched["library_us"] / kept["library_us"], "≥ 10 (against a 150-340 µs server)")
    one, eight = t.find("verify", "BM_VerifyKeptThreads", 1), t.find("verify", "BM_VerifyKeptThreads", 8)
    if one and eight:
        t.add("verify with the kept key set, throughput 8 threads vs 1", NGINX,
              "%.0f vs %.0f per s" % (1e6 / micros(eight), 1e6 / micros(one)), micros(one) / micros(eight),
              "grows with the threads")
    t.pair("verify with the kept key set vs OpenSSL alone, throughput at 8 threads", NGINX, "verify",
           "BM_VerifyKeptThreads", "BM_OpenSslVerifyThreads", 8, "", throughput=True)
    t.absolute("RSA key from JWK \"n\" and \"e\"", NONE, "keys", "BM_PublicKeyFromJwk")
    t.absolute("decode and verify an RS256 token", NONE, "keys", "BM_DecodeAndVerifyRs256")
    t.absolute("sign an RS256 assertion", NONE, "keys", "BM_SignSha256")
    t.absolute("connect with SSO", STANDIN, "client", "BM_ConnectSso")
    t.absolute("connect with a key pair", STANDIN, "client", "BM_ConnectKeyPair")
    t.absolute("`tav_config_get_value`, service configuration", NONE, "config", "BM_ConfigGetValue")
    t.absolute("`tav_config_set_value`, service configuration", NONE, "config", "BM_ConfigSetValue")
    t.absolute("building a serverless client on a registered home", NONE, "serverless", "BM_CreateServerlessClient")

    cpus = next((c.get("num_cpus") for c in context.values() if c.get("num_cpus")), os.cpu_count())
    loads = ["%s: %s" % (p, " ".join("%.1f" % x for x in c.get("load_avg", []))) for p, c in sorted(context.items())]
    print("%s cores; load average (1, 5, 15 min) as each program started: %s" % (cpus, "; ".join(loads)))
    print()
    t.print()


if __name__ == "__main__":
    main()
