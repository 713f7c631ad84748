// The program's own settings record. It has no fields in this version: every
// choice is asked on the terminal.
#pragma once

namespace kelvora::config {

struct Config {};

}  // namespace kelvora::config
