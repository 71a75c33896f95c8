// The examples at the end of each command's --help, above the table of exit statuses.
#include <CLI/CLI.hpp>

#include "tav_cli.h"

namespace tav_cli {

namespace {

struct Examples {
  const char* command;  // the path below "tav", "" for tav itself
  std::vector<const char*> lines;
};

// clang-format off
const Examples kExamples[] = {
    {"", {"tav check", "tav --json status", "tav token --scope t1:agent | tav verify --scope t1"}},
    {"check", {"tav check", "tav --socket /run/velnor.sock check", "tav --serverless --home /opt/pellmar check",
               "tav -q check || echo \"the unit cannot work: exit $?\""}},
    {"status", {"tav status", "tav --json status"}},
    {"token", {"tav token", "tav token --scope t1:agent", "tav --user admin --password-stdin token --global",
               "tav token --watch /run/unit-token/token --refresh-before 5m --exec \"systemctl reload web\""}},
    {"verify", {"tav token | tav verify", "tav verify --scope t1 < token.txt", "tav verify --scope t1::rn1 < token.txt"}},
    {"request", {"tav request GET /api/agent/v1/id", "tav request -i -X POST /items --data @item.json -H 'Content-Type: application/json'",
                 "tav request -d '{\"name\": \"x\"}' -H 'Content-Type: application/json' /items",
                 "tav request -sf GET /big -o big.bin"}},
    {"env", {"tav --unit web env", "tav --json --unit web env"}},
    {"proxy", {"tav proxy get", "tav proxy --files set --http http://proxy:3128"}},
    {"proxy get", {"tav proxy get", "tav proxy --files get"}},
    {"proxy set", {"tav proxy set --http http://proxy:3128 --https http://proxy:3128",
                   "tav proxy set --no-proxy localhost,.internal", "tav proxy set --no-proxy ''"}},
    {"ready", {"tav --unit web ready --port 8443", "tav --unit web ready --host web.local --port 8080"}},
    {"keygen", {"tav keygen --out /etc/unit/key", "tav --keypair /etc/unit/key token"}},
    {"register", {"tav register basic --server https://m.example --user admin --password-stdin",
                  "tav --serverless register token --server https://m.example --user-token-file tok"}},
    {"register basic", {"printf '%s\\n' \"$PW\" | tav register basic --server https://m.example --user admin --password-stdin",
                        "tav register basic --server m.example:8443 --user admin --password-file pw --tenant-id t1"}},
    {"register totp", {"tav register totp --server https://m.example --user admin --password-stdin --code-stdin"}},
    {"register token", {"tav register token --server https://m.example --user-token-env TOKEN"}},
    {"register refresh-token", {"tav register refresh-token --server https://m.example --refresh-token-stdin "
                                "--client-id cli --server-url https://m.example"}},
    {"unregister", {"tav unregister", "tav unregister --force",
                    "tav --serverless unregister --user admin --password-stdin"}},
    {"registration", {"tav registration", "tav --json registration"}},
    {"config", {"tav config get velnor/tls/insecure-skip-verify", "tav config set velnor/tls/insecure-skip-verify false"}},
    {"config get", {"tav config get velnor/tls/insecure-skip-verify", "tav --home /srv/pellmar config get reg/id"}},
    {"config set", {"tav config set velnor/tls/insecure-skip-verify false",
                    "tav config set oauth/client/secret --value-stdin < secret"}},
    {"config delete", {"tav config delete velnor/tls/insecure-skip-verify"}},
    {"completion", {"tav completion bash > /etc/bash_completion.d/tav", "source <(tav completion zsh)"}},
};
// clang-format on

std::string PathOf(const CLI::App* app) {
  std::string path;
  for (; app->get_parent() != nullptr; app = app->get_parent())
    path = app->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

void SetFooters(CLI::App* app) {
  std::string path = PathOf(app);
  std::string text;
  for (const Examples& examples : kExamples) {
    if (path != examples.command) continue;
    text = "\nExamples:\n";
    for (const char* line : examples.lines) text += std::string("  ") + line + "\n";
  }
  app->footer(text + "\n" + ExitStatusText() + "\n");
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) SetFooters(sub);
}

}  // namespace

void AddHelpFooters(CLI::App& root) { SetFooters(&root); }

}  // namespace tav_cli
