/*
 * Turns DNS messages into bytes and back. Encoding appends to one growing buffer: header,
 * questions, then the three record sections, with integers high byte first and names uncompressed.
 * Decoding walks the datagram once with a cursor class that checks the remaining length before it
 * reads, and the first error ends the whole decode. Names need special care, because a compression
 * pointer sends the read to an earlier offset while the cursor must still resume just after the
 * pointer. The top bit of the class travels as a separate bool in both directions.
 */
#include "host/mdns/dns_message.h"

namespace velkrin::host::mdns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr int kMaxPointers = 128;

// Folds A to Z only and ignores the locale, so bytes above 0x7F, as in UTF-8 labels, must match
// exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool labels_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}

void append_record(Bytes& out, const ResourceRecord& r) {
  append_name(out, r.name);
  put_u16(out, r.type);
  put_u16(out, static_cast<std::uint16_t>(r.klass | (r.cache_flush ? kClassTopBit : 0)));
  put_u32(out, r.ttl);
  put_u16(out, static_cast<std::uint16_t>(r.rdata.size()));
  append(out, r.rdata);
}

class Reader {
 public:
  explicit Reader(ByteView d) : d_(d) {}

  std::size_t pos() const { return pos_; }
  // Subtracting cannot wrap because pos_ never passes the end of the data; each advance follows a
  // bounds check.
  bool has(std::size_t n) const { return d_.size() - pos_ >= n; }

  std::expected<std::uint16_t, std::string> u16() {
    if (!has(2)) return std::unexpected("short");
    const auto v = static_cast<std::uint16_t>((d_[pos_] << 8) | d_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::expected<std::uint32_t, std::string> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return (std::uint32_t{*hi} << 16) | *lo;
  }

  // The name at the current position; the position moves past its first
  // piece (up to the first pointer, or the root).
  std::expected<DnsName, std::string> name() {
    auto r = name_at(pos_);
    if (!r) return std::unexpected(r.error());
    pos_ = r->second;
    return std::move(r->first);
  }

  // A name starting at `at`, and where the bytes after its first piece begin.
  std::expected<std::pair<DnsName, std::size_t>, std::string> name_at(std::size_t at) const {
    DnsName name;
    std::size_t octets = 1;  // the root
    std::size_t p = at;
    std::size_t end = 0;
    bool jumped = false;
    int pointers = 0;
    // Each pointer must point before the piece it sits in: the targets fall
    // strictly, so no chain of pointers can loop.
    std::size_t bound = at;
    for (;;) {
      if (p >= d_.size()) return std::unexpected("name past the end");
      const std::uint8_t len = d_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= d_.size()) return std::unexpected("name past the end");
        // The low 14 bits are the offset: c0 0c gives 12.
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | d_[p + 1];
        // A piece starting at 12 that holds a label and then c0 0c is refused, since 12 is not
        // below 12.
        if (target >= bound || ++pointers > kMaxPointers) return std::unexpected("bad pointer");
        bound = target;
        // Only the first pointer sets the end. Later pieces lie elsewhere in the datagram and say
        // nothing about where the caller goes on.
        if (!jumped) end = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      // Refusing 0x40 and 0x80 here means len is at most 63 from this point on.
      if ((len & 0xC0) != 0) return std::unexpected("bad label type");
      if (len == 0) {
        if (!jumped) end = p + 1;
        return std::pair{std::move(name), end};
      }
      if (p + 1 + len > d_.size()) return std::unexpected("name past the end");
      // Counts the expanded name, not the bytes read: pointers add nothing, but the labels they
      // lead to do.
      octets += 1u + len;
      if (octets > kMaxName) return std::unexpected("name too long");
      name.emplace_back(reinterpret_cast<const char*>(d_.data() + p + 1), len);
      p += 1u + len;
    }
  }

  std::expected<ResourceRecord, std::string> record() {
    ResourceRecord r;
    auto n = name();
    if (!n) return std::unexpected(n.error());
    r.name = std::move(*n);
    auto type = u16();
    // Each read runs only if the one before it succeeded, and an error is handed down the chain.
    // Checking len alone therefore proves that all four values are present.
    auto klass = type ? u16() : std::unexpected(type.error());
    auto ttl = klass ? u32() : std::unexpected(klass.error());
    auto len = ttl ? u16() : std::unexpected(ttl.error());
    if (!len) return std::unexpected(len.error());
    if (!has(*len)) return std::unexpected("rdata past the end");
    r.type = *type;
    r.klass = *klass & ~kClassTopBit;
    r.cache_flush = (*klass & kClassTopBit) != 0;
    r.ttl = *ttl;
    const std::size_t start = pos_;
    r.rdata.assign(d_.begin() + static_cast<std::ptrdiff_t>(start), d_.begin() + static_cast<std::ptrdiff_t>(start + *len));
    // The raw rdata copy may hold pointers that mean nothing without the datagram, so the name is
    // expanded now. In an SRV it follows six bytes of priority, weight and port; an SRV shorter
    // than that is kept without a target.
    if (r.type == kTypePtr || (r.type == kTypeSrv && *len >= 6)) {
      const std::size_t at = r.type == kTypeSrv ? start + 6 : start;
      auto target = name_at(at);
      // Only the first piece must end inside the rdata; the labels it points to may lie earlier in
      // the message.
      if (!target || target->second > start + *len) return std::unexpected("bad rdata name");
      r.target = std::move(target->first);
    }
    // The declared length decides where the next record starts, even if the name ended sooner.
    pos_ = start + *len;
    return r;
  }

 private:
  ByteView d_;
  std::size_t pos_ = 0;
};

}  // namespace

bool names_equal(const DnsName& a, const DnsName& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!labels_equal(a[i], b[i])) return false;
  }
  return true;
}

// An empty list passes as the root name. Empty labels are refused because their zero length byte
// would read back as the end of the name.
std::expected<void, std::string> check_name(const DnsName& name) {
  std::size_t octets = 1;
  for (const auto& label : name) {
    if (label.empty()) return std::unexpected("empty label");
    if (label.size() > kMaxLabel) return std::unexpected("label longer than 63 bytes");
    octets += 1 + label.size();
  }
  if (octets > kMaxName) return std::unexpected("name longer than 255 bytes");
  return {};
}

void append_name(Bytes& out, const DnsName& name) {
  for (const auto& label : name) {
    // Relies on check_name: a length above 63 would set the top bits that mark a pointer or an
    // unknown label type.
    out.push_back(static_cast<std::uint8_t>(label.size()));
    append(out, as_bytes(label));
  }
  out.push_back(0);
}

Bytes encode_dns_message(const DnsMessage& m) {
  Bytes out;
  out.reserve(512);
  put_u16(out, m.id);
  put_u16(out, m.flags);
  put_u16(out, static_cast<std::uint16_t>(m.questions.size()));
  put_u16(out, static_cast<std::uint16_t>(m.answers.size()));
  put_u16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put_u16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    append_name(out, q.name);
    put_u16(out, q.type);
    put_u16(out, static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kClassTopBit : 0)));
  }
  for (const auto& r : m.answers) append_record(out, r);
  for (const auto& r : m.authorities) append_record(out, r);
  for (const auto& r : m.additionals) append_record(out, r);
  return out;
}

std::expected<DnsMessage, std::string> decode_dns_message(ByteView datagram) {
  if (datagram.size() < kHeaderSize) return std::unexpected("short header");
  Reader r(datagram);
  DnsMessage m;
  // These six reads can be dereferenced unchecked because the header's 12 bytes were confirmed
  // above.
  m.id = *r.u16();
  m.flags = *r.u16();
  // A braced list evaluates left to right, which keeps the counts in wire order.
  const std::uint16_t counts[4] = {*r.u16(), *r.u16(), *r.u16(), *r.u16()};
  // Every question takes at least 5 bytes and every record 11: a count that
  // cannot fit is refused before anything is reserved.
  if (std::size_t{counts[0]} * 5 + (std::size_t{counts[1]} + counts[2] + counts[3]) * 11 > datagram.size() - kHeaderSize)
    return std::unexpected("counts past the end");
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto n = r.name();
    if (!n) return std::unexpected(n.error());
    q.name = std::move(*n);
    auto type = r.u16();
    auto klass = type ? r.u16() : std::unexpected(type.error());
    if (!klass) return std::unexpected(klass.error());
    q.type = *type;
    q.klass = *klass & ~kClassTopBit;
    q.unicast_response = (*klass & kClassTopBit) != 0;
    m.questions.push_back(std::move(q));
  }
  // Same order as counts[1] to counts[3]; the records carry no section mark, so position alone
  // decides where each one goes.
  std::vector<ResourceRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = r.record();
      if (!rec) return std::unexpected(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  // Bytes left after the last record are ignored.
  return m;
}

// For display only, since it loses label borders: {"a.b"} and {"a", "b"} both give "a.b.".
std::string name_text(const DnsName& name) {
  std::string out;
  for (const auto& label : name) {
    out += label;
    out.push_back('.');
  }
  return out.empty() ? "." : out;
}

}  // namespace velkrin::host::mdns
