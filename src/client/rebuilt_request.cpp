/*
 * Each attempt calls build() again and overwrites body, so the last reply is returned.
 */
#include "client/rebuilt_request.h"

std::string PerformRebuilt(TavClient& client, const std::function<TavRequest()>& build) {
  std::string body;
  client.RunWithRetries([&] { body = client.Connection().Perform(build()); }, client.SelectRetryPolicy());
  return body;
}
