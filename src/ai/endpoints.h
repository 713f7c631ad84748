// The endpoints the service menu of ConfigureClient (provider.h) makes, which
// nothing outside it uses: they are declared here for its tests and defined in
// provider.cpp.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace kelvora::ai {

// A custom endpoint as the exchange takes it: "/chat/completions" added to a
// path that ends in "/v1" or "/v1/"; an error for Ollama's own API. The
// address as given otherwise.
utils::Result<std::string> CustomEndpoint(const std::string& typed);

// The Gemini endpoint of `model`, named in its path (percent-escaped where it
// holds more than letters, digits and "-._~").
std::string GeminiEndpointFor(std::string_view model);

}  // namespace kelvora::ai
