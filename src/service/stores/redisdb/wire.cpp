/*
 * Works out the slot of a key, reads addresses and slot maps, and decides how a cluster command
 * continues after a reply. ClassifyReply sorts one reply with the help of ParseRedirect and
 * IsTransientReply, and ClassifyTransaction merges its verdicts over a whole MULTI batch into a
 * single answer. ParseClusterSlots writes node addresses with JoinHostPort, in the form
 * SplitHostPort takes apart. The one piece of shared data is the CRC table, a compile-time
 * constant.
 */
#include "service/stores/redisdb/wire.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace rowlark::service::stores::redisdb {

using errors::Code;

namespace {

// Entry i is byte i pushed through eight shifts, high bit first, so Crc16 can handle a byte per
// step. For i = 1, 0x0100 reaches 0x8000 after seven shifts, and the eighth drops the top bit and
// leaves 0x1021.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// The whole text must be the number: "", "80x" and values too large for T all fail.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

int KeySlot(std::string_view key) {
  // Only the first '{' and the first '}' after it count. "{u1}.a" and "{u1}.b" share a slot
  // because both hash "u1", while "a{}{b}" is hashed whole because its first pair is empty.
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The mask equals a modulo only because kSlotCount is a power of two.
  return Crc16(key) & (kSlotCount - 1);
}

std::optional<Redirect> ParseRedirect(std::string_view text) {
  Redirect r;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    r.ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!ParseNumber(text.substr(0, space), r.slot) || r.slot < 0 || r.slot >= kSlotCount) {
    return std::nullopt;
  }
  r.addr = std::string(text.substr(space + 1));
  // Only a colon is required, so ":6381" passes with its host left empty.
  if (r.addr.find(':') == std::string::npos) return std::nullopt;
  return r;
}

ClusterAnswer ClassifyReply(const Reply& r) {
  if (!r.IsError()) return ClusterAnswer::kDone;
  // Has to precede the transient test, which also accepts MOVED and ASK.
  if (auto redirect = ParseRedirect(r.text)) {
    return redirect->ask ? ClusterAnswer::kAsk : ClusterAnswer::kMoved;
  }
  if (!IsTransientReply(r.text)) return ClusterAnswer::kDone;
  const std::string_view word = std::string_view(r.text).substr(0, r.text.find(' '));
  // CLUSTERDOWN and MASTERDOWN end up as kRefresh, and so does a MOVED or ASK whose text did not
  // parse.
  return word == "TRYAGAIN" || word == "LOADING" ? ClusterAnswer::kWait : ClusterAnswer::kRefresh;
}

// A MOVED returns at once; the other verdicts are collected and ranked after the loop: refresh,
// then a complete ASK, then wait.
TransactionAnswer ClassifyTransaction(const std::vector<Reply>& replies) {
  bool waits = false, refreshes = false, one_target = true;
  size_t asks = 0;
  std::optional<Redirect> ask;
  for (size_t k = 0; k < replies.size(); ++k) {
    // The first reply belongs to MULTI and the last to EXEC; those between are the queued
    // commands.
    const bool queued = k > 0 && k + 1 < replies.size();
    switch (ClassifyReply(replies[k])) {
      case ClusterAnswer::kDone:
        break;
      case ClusterAnswer::kMoved:
        return {ClusterAnswer::kMoved, ParseRedirect(replies[k].text)};
      case ClusterAnswer::kAsk: {
        if (!queued) {
          waits = true;
          break;
        }
        auto redirect = ParseRedirect(replies[k].text);
        // ClassifyReply gives kAsk only if ParseRedirect succeeded on the same text, so `redirect`
        // holds a value here.
        if (ask && ask->addr != redirect->addr) one_target = false;
        if (!ask) ask = std::move(redirect);
        ++asks;
        break;
      }
      case ClusterAnswer::kWait:
        waits = true;
        break;
      case ClusterAnswer::kRefresh:
        refreshes = true;
        break;
    }
  }
  if (refreshes) return {ClusterAnswer::kRefresh, std::nullopt};
  // The 2 stands for MULTI and EXEC: with five replies, three ASKs are needed. An EXEC error that
  // is not transient counts as kDone and does not prevent this.
  if (asks > 0 && !waits && one_target && asks + 2 == replies.size()) {
    return {ClusterAnswer::kAsk, std::move(ask)};
  }
  if (asks > 0 || waits) return {ClusterAnswer::kWait, std::nullopt};
  return {};
}

// One malformed entry rejects the whole reply, so a caller never gets a partial map. Elements
// after the third in an entry are ignored.
Result<std::vector<SlotRange>> ParseClusterSlots(const Reply& reply,
                                                 std::string_view default_host) {
  if (reply.IsError()) return Fail(ReplyError(reply.text));
  auto bad = [] { return Fail("redis: malformed CLUSTER SLOTS reply", Code::kInternal); };
  if (reply.kind != Reply::Kind::kArray) return bad();
  std::vector<SlotRange> ranges;
  for (const Reply& entry : reply.elements) {
    if (entry.kind != Reply::Kind::kArray || entry.elements.size() < 3) return bad();
    const Reply& first = entry.elements[0];
    const Reply& last = entry.elements[1];
    const Reply& master = entry.elements[2];
    // Keeps 0 <= first <= last < kSlotCount, which also makes the casts to int below lossless.
    if (first.kind != Reply::Kind::kInteger || last.kind != Reply::Kind::kInteger ||
        first.integer < 0 || last.integer >= kSlotCount || first.integer > last.integer) {
      return bad();
    }
    if (master.kind != Reply::Kind::kArray || master.elements.size() < 2 ||
        master.elements[0].kind != Reply::Kind::kString ||
        master.elements[1].kind != Reply::Kind::kInteger) {
      return bad();
    }
    std::string_view host = master.elements[0].text;
    if (host.empty() || host == "?") host = default_host;
    ranges.push_back(SlotRange{static_cast<int>(first.integer), static_cast<int>(last.integer),
                               JoinHostPort(host, static_cast<int>(master.elements[1].integer))});
  }
  return ranges;
}

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto bad = [&] {
    return Fail(fmt::format("redis: address {} is not host:port", addr), Code::kInvalidArgument);
  };
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:6379" gives
  // host "::1" and port 6379.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  HostPort hp{std::string(host), 0};
  if (hp.host.empty() || !ParseNumber(addr.substr(colon + 1), hp.port) || hp.port <= 0 ||
      hp.port > 65535) {
    return bad();
  }
  return hp;
}

std::string JoinHostPort(std::string_view host, int port) {
  // A colon in the host means IPv6; the brackets keep its end distinct from the port.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace rowlark::service::stores::redisdb
