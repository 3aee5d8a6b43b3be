/*
 * Reads the recorded digests into a sorted list and answers lookups from it by binary search.
 */
#include "kit/look_memo.h"

#include <nettle/sha2.h>

#include <algorithm>

#include "host/scan_record.h"

namespace kit {

static_assert(sizeof(Digest) == SHA256_DIGEST_SIZE);

Digest digest_of(std::string_view bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  Digest d;
  sha256_digest(&ctx, sizeof d.b, d.b);
  return d;
}

LookMemo::LookMemo() : record_(host::kLookRecordVar, "VOKLOOK1") {}

void LookMemo::open() {
  if (!record_.open()) return;
  known_.resize(record_.count(sizeof(Digest)));
  // After a failed read nothing counts as known, rather than zeroed or half-read digests.
  if (!record_.read(known_.data(), known_.size() * sizeof(Digest))) known_.clear();
  std::sort(known_.begin(), known_.end());
}

bool LookMemo::known(const Digest& d) const {
  return std::binary_search(known_.begin(), known_.end(), d);
}

void LookMemo::add(const std::vector<Digest>& opened) {
  if (!record_.in_use() || opened.empty()) return;
  // Goes to the record only: known_ stays as open() left it, so known() does not find digests
  // first added here.
  record_.append(opened.data(), opened.size() * sizeof(Digest), sizeof(Digest));
}

}  // namespace kit
