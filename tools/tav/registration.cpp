// Registration of the agent with its management server.
#include <CLI/CLI.hpp>

#include "tav_cli.h"

namespace tav_cli {

namespace {

// Registers and unregisters the agent and shows its registration. AddRegistrationCommands binds
// the options to this shared struct, which the chosen Run function reads after parsing. The
// register variants read their own secrets and hand Register a lambda with the one call that
// differs; Register connects, fills in the common info and makes that call. RunUnregister picks
// its call by the credentials given, and RunRegistration gathers the record in a JSON object that
// also feeds the text output.
struct {
  std::string server;
  bool cloud = false;
  std::string tenant_id, cluster_id, deployment_tag, zmq_public_key, origin;
  bool clean = false;
  SecretSource oauth_client_secret{"OAuth2 client secret"};
  // Separate from the global --user: after register basic or unregister the option lands here,
  // before the command it lands in Options().
  std::string user;
  SecretSource password{"password"};
  SecretSource code{"one-time code"};
  SecretSource user_token{"user's token"};
  SecretSource refresh_token{"refresh token"};
  std::string client_id, user_id, server_url;
  bool force = false;
} reg;

// Passes an option left out as null instead of an empty string. The pointer refers into text, so
// text must outlive its use.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

void Report(const char* what) {
  if (Options().json) {
    picojson::object document;
    document["result"] = Str(what);
    PrintJson(picojson::value(document));
  } else if (!Options().quiet) {
    std::printf("%s\n", what);
  }
}

// Runs a registration call with the info of the options. Secrets are read after the
// connection is made, in the order: the connect method's secret, then these.
template <typename Call>
int Register(Call call) {
  // The callers have already read their password, code or token, so with several secrets on stdin
  // those come ahead of the OAuth2 client secret below.
  ClientPtr client = ConnectOrExit();
  // Optional: without a source it stays empty and OrNull makes it null. info borrows its
  // characters, so the string has to live until call returns.
  std::string oauth_secret = reg.oauth_client_secret.given() ? ReadSecret(reg.oauth_client_secret) : "";
  tav_register_info info{};
  info.server = reg.server.c_str();
  info.server_type = reg.cloud ? TAV_SERVER_TYPE_CLOUD : TAV_SERVER_TYPE_ON_PREMISES;
  info.zmq_public_key = OrNull(reg.zmq_public_key);
  info.tenant_id = OrNull(reg.tenant_id);
  info.cluster_id = OrNull(reg.cluster_id);
  info.deployment_tag = OrNull(reg.deployment_tag);
  info.oauth_client_secret = OrNull(oauth_secret);
  info.clean = reg.clean ? 1 : 0;
  info.origin = OrNull(reg.origin);
  Check(call(client.get(), info));
  Report(("registered with " + reg.server).c_str());
  return kExitOk;
}

// Capturing by reference works because Register runs the lambda before it returns, while password
// is still alive.
int RunRegisterBasic() {
  std::string password = ReadSecret(reg.password);
  return Register([&](tav_client_t* client, const tav_register_info& info) {
    return tav_client_register_basic(client, reg.user.c_str(), password.c_str(), &info);
  });
}

// The password is read before the code, so with both on stdin the lines are expected in that
// order.
int RunRegisterTotp() {
  std::string password = ReadSecret(reg.password);
  std::string code = ReadSecret(reg.code);
  return Register([&](tav_client_t* client, const tav_register_info& info) {
    return tav_client_register_totp(client, reg.user.c_str(), password.c_str(), code.c_str(), &info);
  });
}

int RunRegisterToken() {
  std::string token = ReadSecret(reg.user_token);
  return Register([&](tav_client_t* client, const tav_register_info& info) {
    return tav_client_register_token(client, token.c_str(), &info);
  });
}

// user_id is optional and goes through OrNull, while client_id and server_url are required
// options. server_url is the token's issuer and may differ from info.server, where the agent
// registers.
int RunRegisterRefreshToken() {
  std::string token = ReadSecret(reg.refresh_token);
  return Register([&](tav_client_t* client, const tav_register_info& info) {
    return tav_client_register_refresh_token(client, token.c_str(), reg.client_id.c_str(), OrNull(reg.user_id),
                                             reg.server_url.c_str(), &info);
  });
}

int RunUnregister() {
  unsigned char force = reg.force ? 1 : 0;
  if (!reg.user.empty() && reg.user_token.given()) throw UsageError{"unregister with --user or with a token, not both"};
  if (reg.code.given() && reg.user.empty()) throw UsageError{"a one-time code needs --user NAME"};
  // The serverless client holds no authorisation the management server takes for this.
  if (ServerlessMode() && reg.user.empty() && !reg.user_token.given())
    throw UsageError{
        "serverless unregister needs a user of the management server: --user NAME --password-stdin, "
        "or --user-token-stdin"};
  ClientPtr client = ConnectOrExit();
  if (!reg.user.empty()) {
    std::string password = ReadSecret(reg.password);
    if (reg.code.given()) {
      std::string code = ReadSecret(reg.code);
      Check(tav_client_unregister_totp(client.get(), reg.user.c_str(), password.c_str(), code.c_str(), force));
    } else {
      Check(tav_client_unregister_basic(client.get(), reg.user.c_str(), password.c_str(), force));
    }
  } else if (reg.user_token.given()) {
    std::string token = ReadSecret(reg.user_token);
    Check(tav_client_unregister_token(client.get(), token.c_str(), force));
  } else {
    Check(tav_client_unregister(client.get(), force));
  }
  Report("unregistered");
  return kExitOk;
}

int RunRegistration() {
  ClientPtr client = ConnectOrExit();
  const tav_client_t* c = client.get();
  unsigned char registered = 0;
  Check(tav_client_get_is_registered(c, &registered));
  picojson::object document;
  document["registered"] = picojson::value(registered != 0);
  if (registered) {
    tav_server_type type = TAV_SERVER_TYPE_CLOUD;
    Check(tav_client_registration_get_server_type(c, &type));
    document["server_type"] = Str(type == TAV_SERVER_TYPE_CLOUD ? "cloud" : "on-premises");
    using Getter = tav_error_t* (*)(const tav_client_t*, char*, unsigned, unsigned*);
    // These getters share one signature, so a table of names and function pointers serves them
    // with one loop. A further field needs a row here and, to show in the text output, an entry in
    // order.
    const std::pair<const char*, Getter> fields[] = {
        {"server", tav_client_registration_get_server_address},
        {"cluster_id", tav_client_registration_get_cluster_id},
        {"tenant_id", tav_client_registration_get_tenant_id},
        {"tenant_uuid", tav_client_registration_get_tenant_uuid},
        {"gateway_address", tav_client_registration_get_zmq_gateway_address},
        {"gateway_public_key", tav_client_registration_get_zmq_gateway_public_key}};
    for (const auto& field : fields) {
      std::string value;
      // The key is stored below even when the getter fails, which the text output relies on.
      ErrorPtr error = TryGetString([&](char* b, unsigned s, unsigned* r) { return field.second(c, b, s, r); }, &value);
      // Some records are absent in some modes (the gateway of an old registration): shown empty.
      document[field.first] = Str(error ? "" : value);
    }
  }
  if (Options().json) {
    PrintJson(picojson::value(document));
    return kExitOk;
  }
  if (!registered) {
    std::printf("not registered\n");
    return kExitOk;
  }
  // picojson::object is a sorted map and would list the fields alphabetically, hence this explicit
  // order. The names must match keys stored above: operator[] would insert a null for an unknown
  // one, and get<std::string>() fails on that.
  const char* order[] = {"server_type", "server",          "cluster_id",        "tenant_id",
                         "tenant_uuid", "gateway_address", "gateway_public_key"};
  for (const char* key : order)
    std::printf("%-19s %s\n", (std::string(key) + ":").c_str(), document[key].get<std::string>().c_str());
  return kExitOk;
}

// Called for the four register variants, which bind the same members of reg. They do not collide,
// because register accepts exactly one variant per run.
void AddInfoOptions(CLI::App& sub) {
  sub.add_option("--server", reg.server, "management server address")->required()->type_name("URL");
  sub.add_flag("--cloud", reg.cloud, "the server is the cloud (default: on the premises)");
  sub.add_option("--tenant-id", reg.tenant_id, "tenant id")->type_name("ID");
  sub.add_option("--cluster-id", reg.cluster_id, "cluster id")->type_name("ID");
  sub.add_option("--deployment-tag", reg.deployment_tag, "deployment tag")->type_name("TAG");
  sub.add_option("--zmq-public-key", reg.zmq_public_key, "messaging gateway's public key")->type_name("KEY");
  sub.add_option("--origin", reg.origin, "origin")->type_name("TEXT");
  sub.add_flag("--clean", reg.clean, "a clean registration");
  AddSecretOptions(sub, "oauth-client-secret", &reg.oauth_client_secret);
}

}  // namespace

// The local is not called reg, as that would hide the struct the options below are bound to.
void AddRegistrationCommands(CLI::App& app) {
  CLI::App* reg_app = app.add_subcommand("register", "register the agent with a management server");
  reg_app->require_subcommand(1);

  CLI::App* basic = reg_app->add_subcommand("basic", "with a user name and password");
  basic->add_option("--user", reg.user, "user at the management server")->required()->type_name("NAME");
  AddSecretOptions(*basic, "password", &reg.password);
  AddInfoOptions(*basic);
  basic->callback([] { Choose(RunRegisterBasic); });

  CLI::App* totp = reg_app->add_subcommand("totp", "with a user name, password and one-time code");
  totp->add_option("--user", reg.user, "user at the management server")->required()->type_name("NAME");
  AddSecretOptions(*totp, "password", &reg.password);
  AddSecretOptions(*totp, "code", &reg.code);
  AddInfoOptions(*totp);
  totp->callback([] { Choose(RunRegisterTotp); });

  CLI::App* token = reg_app->add_subcommand("token", "with a user's bearer token");
  AddSecretOptions(*token, "user-token", &reg.user_token);
  AddInfoOptions(*token);
  token->callback([] { Choose(RunRegisterToken); });

  CLI::App* refresh = reg_app->add_subcommand("refresh-token", "with a refresh token");
  AddSecretOptions(*refresh, "refresh-token", &reg.refresh_token);
  refresh->add_option("--client-id", reg.client_id, "client id of the refresh token")->required()->type_name("ID");
  refresh->add_option("--user-id", reg.user_id, "user id")->type_name("ID");
  refresh->add_option("--server-url", reg.server_url, "server that issued the token")->required()->type_name("URL");
  AddInfoOptions(*refresh);
  refresh->callback([] { Choose(RunRegisterRefreshToken); });

  CLI::App* unregister =
      app.add_subcommand("unregister", "unregister the agent (with the client's authorisation, or --user or a token)");
  unregister->add_flag("--force", reg.force, "also when the server does not know the agent");
  // Not required here, unlike in register basic and totp: leaving it out selects the token call or
  // the one without credentials.
  unregister->add_option("--user", reg.user, "user at the management server")->type_name("NAME");
  AddSecretOptions(*unregister, "password", &reg.password);
  AddSecretOptions(*unregister, "code", &reg.code);
  AddSecretOptions(*unregister, "user-token", &reg.user_token);
  unregister->callback([] { Choose(RunUnregister); });

  app.add_subcommand("registration", "server type, address, cluster, tenant and gateway of the registration")
      ->callback([] { Choose(RunRegistration); });
}

}  // namespace tav_cli
