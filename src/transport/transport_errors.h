// The reasons of a failed hop, as the transport's error texts carry them: a
// libcurl result code turned into words with what the handle knows of the
// connection, and the fixed reasons for a cancelled, late or oversized
// exchange.
//
// The reasons, and the request checks' texts in http_client.cpp, follow the
// wording of Go's net/http client ("dial tcp 10.0.0.1:443: connect: connection
// refused", "tls: failed to verify certificate: …", "context deadline exceeded
// (…)") rather than libcurl's own: that wording is short, widely known for
// exactly these failures and stays the same whichever libcurl version and TLS
// library the program runs with, and its lower-case phrases read on after the
// ": " of an error chain. libcurl's text appears only as the detail after the
// fixed words, its first letter lowered for the same reason.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "transport/url.h"

namespace kelvora::transport {

inline constexpr std::string_view CanceledReason = "context canceled";
inline constexpr std::string_view HeadersTimeoutReason =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
inline constexpr std::string_view BodyTimeoutReason =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

inline constexpr std::string_view DowngradeReason = "refusing to follow a redirect from https to plain http";

// "response body exceeds 8 MiB" (the bound as utils::SizeText gives it: "…
// 64 KiB", "… 1000 bytes").
std::string bodyTooLargeReason(std::size_t bound);

// The reason for the failed transfer on `easy` (still holding the hop's
// information) with result `code` and libcurl's error buffer `errbuf`;
// `target` is the hop's address and `proxied` whether it went through a proxy.
// A body that would not decode is named by the codings of its Content-Encoding
// header ("br: ...", "gzip: incorrect header check"), or "decode: ..." when it
// names none.
std::string transferFailureReason(CURL* easy, CURLcode code, const char* errbuf, const URL& target, bool proxied);

// The reason for an option libcurl would not take: "cannot set CURLOPT_URL: a
// libcurl function was given a bad argument".
std::string optionFailureReason(const char* option, CURLcode code);

}  // namespace kelvora::transport
