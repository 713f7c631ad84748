// The libcurl callbacks of one hop. They fill a Transfer as the response
// arrives and decide nothing beyond what the callbacks must: which response is
// the final one (interim 1xx responses are skipped), whether it is a redirect
// the exchange follows, and when to stop reading (a redirect's own body after
// 64 KiB, any other body at its bound). Everything else is decided by the
// transport once the hop has ended.
#pragma once

#include <cstddef>
#include <string>

namespace kelvora::transport {

// The state of one transfer (one hop), filled by the callbacks.
struct Transfer {
  std::size_t maxBody = 0;
  long status = 0;
  bool hasLocation = false;
  std::string location;
  std::string retryAfter;  // the final response's Retry-After, as written
  std::size_t contentLength = 0;  // as announced, 0 when it was not
  bool headersDone = false;  // the final (non-1xx) response's headers are in
  bool redirect = false;     // ... and they are a redirect that is followed
  std::string body;
  bool tooLarge = false;
  std::size_t discarded = 0;  // bytes of a redirect's body read and dropped
};

// CURLOPT_HEADERFUNCTION with a Transfer as CURLOPT_HEADERDATA.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata);

// CURLOPT_WRITEFUNCTION with a Transfer as CURLOPT_WRITEDATA.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata);

}  // namespace kelvora::transport
