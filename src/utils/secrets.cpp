#include "utils/secrets.h"

#include <mutex>
#include <vector>

#include "utils/text.h"

namespace kelvora::utils {
namespace {

struct Secrets {
  std::mutex mu;
  std::vector<std::string> known;
};

// Never destroyed: the logger may write while the program ends.
Secrets& secrets() {
  static Secrets& s = *new Secrets;
  return s;
}

}  // namespace

void HideSecret(std::string secret) {
  if (secret.size() < MinHiddenSecretBytes) return;
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  s.known.push_back(std::move(secret));
}

std::string WithoutSecrets(std::string_view text) {
  std::string out(text);
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  for (const std::string& secret : s.known) ReplaceAll(out, secret, HiddenSecret);
  return out;
}

}  // namespace kelvora::utils
