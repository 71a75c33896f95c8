#include "client/tav_client.h"

#include <chrono>
#include <optional>

#include "api/call_abort.h"
#include "api/exchange_budget.h"
#include "api/log.h"

namespace tav {

namespace {

TavRequest ClientRegistrationRequest() {
  TavRequest request;
  request.method = "POST";
  request.path = "/idp/clients";
  return request;
}

}  // namespace

std::string BearerLine(const std::string& token) { return "Authorization: Bearer " + token; }

// The registry keeps a reference to the clock, so the clock must outlive the client. The
// connection may be null; RunWithRetries then throws and AbortAll skips it.
TavClient::TavClient(std::shared_ptr<TavConnection> connection, RetryClock& clock)
    : abort_registry_(clock), connection_(std::move(connection)) {}

TavClient::~TavClient() = default;

AbortEnd TavClient::RunAttempts(const std::function<AbortEnd()>& attempt, const RetryPolicy* policy) {
  if (!connection_) throw TavErrorException(TAV_ERROR_CONNECTION, "client is not connected");
  const std::function<AbortEnd()> wrapped = WithReconnect(attempt);
  // A 401 of another domain is the answer of the server behind the service, which a fresh
  // token of the service cannot change.
  return RefreshOnceAfter401([&] { return RetryAttempts(wrapped, policy, abort_registry_); }, attempt,
                             RefreshOn::kServiceDomain401);
}

std::function<AbortEnd()> TavClient::WithReconnect(const std::function<AbortEnd()>& operation) {
  // The reconnection's own requests never reconnect: that would wait on itself.
  if (ReconnectingOnThisThread()) return operation;
  // By reference: small enough to be kept without an allocation of its own.
  return [this, &operation] {
    const uint64_t seen = CompletedReconnections();
    try {
      return operation();
    } catch (const TavErrorException& e) {
      if (!Reconnects(e)) throw;
      Log(kLogWarning, std::string("failed to perform request: connection error. ") + e.what());
      if (connect_method_.load() == ConnectMethod::None) {
        Log(kLogWarning, "couldn't reconnect because client is still not connected");
        throw;
      }
      Log(kLogWarning, "reconnecting to velnor...");
      ReconnectUnlessRenewedSince(seen);
      // The loop counts this failure and tries again over the renewed connection.
      throw;
    }
  };
}

bool TavClient::ReconnectingOnThisThread() {
  MutexLock guard(reconnect_lock_);
  return reconnecting_ && reconnecting_thread_ == std::this_thread::get_id();
}

uint64_t TavClient::CompletedReconnections() {
  MutexLock guard(reconnect_lock_);
  return completed_reconnections_;
}

void TavClient::WakeReconnectWaiters(void* client) {
  auto* self = static_cast<TavClient*>(client);
  MutexLock guard(self->reconnect_lock_);
  self->reconnect_finished_.SignalAll();
}

void TavClient::Reconnect() {
  uint64_t seen;
  {
    // Made before the lock is taken, as the abort's wake takes it.
    const AbortHook hook(&WakeReconnectWaiters, this);
    MutexLock guard(reconnect_lock_);
    if (reconnecting_ && reconnecting_thread_ == std::this_thread::get_id()) {
      throw TavErrorException(TAV_ERROR_INTERNAL, "reentrant reconnection attempt");
    }
    while (reconnecting_) {
      if (hook.Woken()) throw CallAbortedError();
      reconnect_finished_.Wait(reconnect_lock_);
    }
    seen = completed_reconnections_;
  }
  ReconnectUnlessRenewedSince(seen);
}

void TavClient::ReconnectUnlessRenewedSince(uint64_t seen) {
  // Inside a retry loop the caller waits for another thread's reconnection no longer than
  // its own budget lasts; that reconnection runs under a budget of its own.
  const std::optional<int64_t> budget_ms = RemainingBudgetMs();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms.value_or(0));
  {
    const AbortHook hook(&WakeReconnectWaiters, this);
    MutexLock guard(reconnect_lock_);
    if (reconnecting_ && reconnecting_thread_ == std::this_thread::get_id()) {
      throw TavErrorException(TAV_ERROR_INTERNAL, "reentrant reconnection attempt");
    }
    while (reconnecting_) {
      if (hook.Woken()) throw CallAbortedError();
      if (!budget_ms) {
        reconnect_finished_.Wait(reconnect_lock_);
      } else if (!reconnect_finished_.WaitUntil(reconnect_lock_, deadline) && reconnecting_) {
        TavErrorException failure(TAV_ERROR_CONNECTION,
                                  "the time budget ended while another thread was reconnecting to velnor");
        failure.timed_out = true;
        throw failure;
      }
    }
    // Whatever its outcome, the caller's own retry loop decides about the next attempt.
    if (completed_reconnections_ != seen) return;
    reconnecting_ = true;
    reconnecting_thread_ = std::this_thread::get_id();
  }
  struct Finish {
    TavClient& client;
    ~Finish() {
      MutexLock guard(client.reconnect_lock_);
      client.reconnecting_ = false;
      client.reconnecting_thread_ = std::thread::id();
      ++client.completed_reconnections_;
      client.reconnect_finished_.SignalAll();
    }
  } finish{*this};
  RunReconnection();
}

// Runs on the thread noted in reconnecting_thread_, so WithReconnect hands operations through
// unwrapped here. The location is refreshed first because the connect calls that follow go over
// the renewed connection.
void TavClient::RunReconnection() {
  RunWithRetries([this] { connection_->RefreshLocation(); }, &Settings().reconnection_policy);
  switch (connect_method_.load()) {
    case ConnectMethod::None:
      throw TavErrorException(TAV_ERROR_INTERNAL, "reconnection for not connected client is impossible");
    case ConnectMethod::Sso:
      ConnectSSO();
      break;
    case ConnectMethod::Basic:
      // Passes the saved strings by reference to a method that assigns them to themselves at its
      // end, which leaves a std::string unchanged. ConnectOAuth2 below works the same way.
      ConnectBasic(saved_user_, saved_password_);
      break;
    case ConnectMethod::Token:
      // The OAuth2 credentials and the token stay valid across a new location.
      break;
    case ConnectMethod::OAuth2:
      ConnectOAuth2(saved_client_id_, saved_client_secret_);
      break;
    case ConnectMethod::KeyPair:
      // With no saved pair this passes null, and ConnectKeyPair fetches the shared pair again.
      ConnectKeyPair(saved_keypair_.get());
      break;
  }
}

void TavClient::AbortAll() {
  if (connection_) connection_->AbortAll();
  AbortWaits(abort_registry_);
  Tokens().AbortWaits();
}

// Sends the same headers at each attempt, so a token placed in the request stays as it was even
// after a refresh. Requests that need the current token go through PerformRebuilt.
std::string TavClient::PerformWithRetries(const TavRequest& request) {
  std::string body;
  const RetryPolicy* policy = SelectRetryPolicy();
  RunWithRetries([this, &request, &body, policy] { body = connection_->Perform(WithinBudget(request, *policy)); },
                 policy);
  return body;
}

std::string TavClient::PerformRebuilt(const std::function<TavRequest()>& build) {
  std::string body;
  const RetryPolicy* policy = SelectRetryPolicy();
  // Calling build inside the lambda is what makes each attempt fresh. The captured references hold
  // because RunWithRetries returns only after the last attempt.
  RunWithRetries([this, &build, &body, policy] { body = connection_->Perform(WithinBudget(build(), *policy)); },
                 policy);
  return body;
}

std::string TavClient::GetWithToken(const std::string& path) {
  return PerformRebuilt([this, &path] {
    TavRequest request;
    request.method = "GET";
    request.path = path;
    request.headers.push_back(BearerLine(TokenToSend()));
    return request;
  });
}

void TavClient::ConnectSSO() {
  TavRequest request = ClientRegistrationRequest();
  request.sso = true;
  StoreClientCredentials(PerformWithRetries(request));
  RefreshToken();
  // Set only once both steps have succeeded; a failed first connect leaves None, and a later
  // connection error is then rethrown without a reconnection.
  connect_method_ = ConnectMethod::Sso;
}

void TavClient::ConnectBasic(const std::string& user, const std::string& password) {
  TavRequest request = ClientRegistrationRequest();
  request.user = user;
  request.password = password;
  StoreClientCredentials(PerformWithRetries(request));
  RefreshToken();
  connect_method_ = ConnectMethod::Basic;
  saved_user_ = user;
  saved_password_ = password;
}

void TavClient::ConnectToken(const std::string& token) {
  RefuseLineBreak(token, "token");
  TavRequest request = ClientRegistrationRequest();
  request.headers.push_back(BearerLine(token));
  StoreClientCredentials(PerformWithRetries(request));
  RefreshToken();
  connect_method_ = ConnectMethod::Token;
}

void TavClient::ConnectOAuth2(const std::string& client_id, const std::string& client_secret) {
  // No client is registered here: the caller's own pair is tried with a token request first, and
  // only a pair that passed is stored.
  RequestToken(client_id, client_secret, "");
  SetOAuth2Credentials(client_id, client_secret);
  connect_method_ = ConnectMethod::OAuth2;
  saved_client_id_ = client_id;
  saved_client_secret_ = client_secret;
}

void TavClient::ConnectKeyPair(const tav_keypair_t* keypair) {
  // Owns a fetched pair until the method returns; signing_pair only borrows, either from here or
  // from the caller.
  KeyPairPtr shared;
  const tav_keypair_t* signing_pair = keypair;
  if (signing_pair == nullptr) {
    shared = FetchSharedKeyPair();
    signing_pair = shared.get();
  }
  TavRequest request = ClientRegistrationRequest();
  request.headers.push_back(BearerLine("pki." + BuildPkiAssertion(signing_pair)));
  StoreClientCredentials(PerformWithRetries(request));
  connect_method_ = ConnectMethod::KeyPair;
  RefreshToken();
  // Reconnect passes the saved copy itself: clone before the old copy is released.
  if (keypair != nullptr) saved_keypair_ = CloneKeyPair(keypair);
}

// Built at every attempt, so that the attempt after a token refresh carries the new token.
void TavClient::Ping() { GetWithToken("/api/agent/v1/status"); }

OAuth2Credentials TavClient::GetOAuth2Credentials() const {
  // Copies id and secret under one lock, and the setter writes both under it, so a reader never
  // gets the id of one pair with the secret of another.
  MutexLock guard(credentials_lock_);
  return credentials_;
}

void TavClient::SetOAuth2Credentials(const std::string& client_id, const std::string& client_secret) {
  {
    MutexLock guard(credentials_lock_);
    if (credentials_.client_id == client_id && credentials_.client_secret == client_secret) return;
    credentials_.client_id = client_id;
    credentials_.client_secret = client_secret;
  }
  // Tokens of another client may no longer be accepted (a service that restarted).
  Tokens().DropScoped();
}

}  // namespace tav
