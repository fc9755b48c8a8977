/*
 * Runs the two mirrored sides of the key agreement and mutual signature check over one buffered
 * stream. The initiator offers key ids, verifies the peer's signature and then signs; the answerer
 * picks a key, signs and then verifies, so one side is writing while the other reads. Any
 * unexpected message or failure leaves by exception, and the store learns the outcome through Auth
 * or Blacklist.
 */
#include "p2p/impl/handshake.h"

#include <cassert>

#include <fmt/format.h>

#include "core/error.h"
#include "core/random.h"
#include "p2p/p2p.h"

namespace p2p::impl {

namespace {

// Signs the peer's nonce as `ends.Self` for `ends.Peer`.
void SignNonce(bufpool::ReadWriter& rw, const ChannelEnds& ends, const PrivateKey& key) {
  // ReadAny fills a Nonce with exactly 32 bytes, so its length needs no check here.
  Message m = ReadAny(rw);
  const auto* nonce = std::get_if<Nonce>(&m);
  if (nonce == nullptr) throw p2p::ErrUnexpectedMSG();
  auto digest = HandshakeDigest(nonce->Bytes, ends.Self, ends.Peer, ends.Exporter);
  Write(rw.Writer(), SignDigest(key, digest));
}

// Sends a fresh nonce and checks the peer's signature of it; a wrong
// signature blacklists the peer. With `last` (the answering side's final
// step) a good one authenticates the peer before the Ok goes out, so a
// request the peer sends as soon as it has read that Ok is served.
void sendAndVerifyNonce(bufpool::ReadWriter& rw, const ChannelEnds& ends, const PrivateKey& key,
                        peerstates::Store& store, bool last) {
  std::vector<std::byte> nonce;
  try {
    nonce = core::RandomBytes(32);
  } catch (const core::Error&) {
    throw core::New("cannot generate a nonce");
  }
  if (nonce.size() != 32) throw core::New("cannot generate a nonce");
  Write(rw.Writer(), Nonce{nonce});
  Message m = ReadAny(rw);
  const auto* sig = std::get_if<Signature>(&m);
  if (sig == nullptr) throw core::New("bad message during handshake");
  // The peer is the signer here, so the ids stand in the reverse order of SignNonce's call; seen
  // from both ends the hashed bytes are then the same.
  auto digest = HandshakeDigest(nonce, ends.Peer, ends.Self, ends.Exporter);
  if (!VerifyDigest(key, digest, *sig)) {
    store.Blacklist(ends.Peer);
    throw p2p::ErrPeerBlacklisted();
  }
  if (last) store.Auth(ends.Peer);
  Write(rw.Writer(), Ok{});
}

const vestapi::ECDSAKey& selectKey(bufpool::ReadWriter& rw, const std::vector<vestapi::ECDSAKey>& keys) {
  // Only the first two keys are ever offered, and 0 stands for no second one. The returned
  // reference points into `keys`, which must outlive its use.
  Write(rw.Writer(), KeyList{keys[0].ID, keys.size() >= 2 ? keys[1].ID : 0});
  Message m = ReadAny(rw);
  const auto* k = std::get_if<Key>(&m);
  if (k == nullptr) throw core::Errorf("cannot select key, wrong msg: {}", Describe(m));
  if (k->First) return keys[0];
  if (keys.size() < 2) throw core::New("cannot select key, not first and no second");
  return keys[1];
}

}  // namespace

std::optional<SelectedKey> selectKeyFromList(int64_t key0, int64_t key1, const std::vector<vestapi::ECDSAKey>& keys) {
  for (const vestapi::ECDSAKey& k : keys) {
    bool first = k.ID == key0;
    // The walk follows this side's own order. With offers 5 and 7 and own keys {7, 5}, key 7 wins
    // and First is false. The test for 0 keeps an absent second offer from matching a key whose id
    // is 0.
    if (!first && !(key1 != 0 && k.ID == key1)) continue;
    try {
      return SelectedKey{convKey(k.D), first};
    } catch (const core::Error&) {
      // A matching id with an unusable scalar ends the search; later keys are not tried.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void InitiateHandshake(bufpool::ReadWriter& rw, const ChannelEnds& ends, const std::vector<vestapi::ECDSAKey>& keys,
                       peerstates::Store& store) {
  assert(!keys.empty());
  const vestapi::ECDSAKey& chosen = selectKey(rw, keys);
  // The scalar is parsed only after the peer has answered, so a bad one fails here with the
  // KeyList already sent.
  PrivateKey key = convKey(chosen.D);
  sendAndVerifyNonce(rw, ends, key, store, false);
  SignNonce(rw, ends, key);
  ReadOk(rw);
  // The peer's signature was verified two steps earlier, but the peer counts as authenticated only
  // once it has accepted ours too.
  store.Auth(ends.Peer);
}

void AnswerHandshake(bufpool::ReadWriter& rw, const ChannelEnds& ends, const std::vector<vestapi::ECDSAKey>& keys,
                     peerstates::Store& store) {
  if (keys.empty()) throw core::New("no keys");
  Message m = ReadAny(rw);
  const auto* list = std::get_if<KeyList>(&m);
  if (list == nullptr) throw p2p::ErrUnexpectedMSG();
  std::optional<SelectedKey> sel = selectKeyFromList(list->Key0, list->Key1, keys);
  if (!sel) throw core::New("cannot select shared key");
  Write(rw.Writer(), Key{sel->First});
  // Signing comes first because the initiator's nonce is the next message on the stream; verifying
  // first would leave both sides waiting for a signature.
  SignNonce(rw, ends, sel->Key);
  ReadOk(rw);
  sendAndVerifyNonce(rw, ends, sel->Key, store, true);
}

}  // namespace p2p::impl
