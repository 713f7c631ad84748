/*
 * Records what TLP reports it uses, then compares that with expected settings.
 */
#include "tlp/proof.h"

namespace kelvora::tlp {

UseProof AskWhatTLPUses(const Manager& manager, const utils::Context& ctx) {
  UseProof proof;
  auto used = manager.UsedSettings(ctx);
  if (used) {
    proof.Used = std::move(*used);
  } else {
    proof.Unchecked = std::move(used.error());
  }
  return proof;
}

void CompareUse(UseProof& proof, const types::StringMap& expected) {
  // Without an answer Mismatches is left untouched, which is why UsesAll checks Used too.
  if (proof.Used) proof.Mismatches = CompareWithTLP(expected, *proof.Used);
}

}  // namespace kelvora::tlp
