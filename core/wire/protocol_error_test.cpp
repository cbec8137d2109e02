/*
 * Checks the error table, the texts of the error kinds, the splitting of reason words and the two
 * ErrorMsg builders. The tests use fixed inputs and share no state.
 */
#include "core/wire/protocol_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velkrin::wire {
namespace {

TEST(ErrorCodeTable, AcceptsExactlyTheKnownCodes) {
  // Both ends of each range are here and their outer neighbours in the next loop. There, 65536
  // shows that the value is checked before it is narrowed, since its low 16 bits are 0, the code
  // of Ok.
  for (std::uint64_t v : {0, 100, 104, 200, 206, 300, 309, 400, 401, 500, 502}) EXPECT_TRUE(error_code_from(v)) << v;
  for (std::uint64_t v : {1, 99, 105, 199, 207, 299, 310, 399, 402, 499, 503, 65535, 65536})
    EXPECT_FALSE(error_code_from(v)) << v;
}

TEST(ProtocolErrorText, DisplayAndCodes) {
  EXPECT_EQ(error_new(101, "missing CBOR flag").display(), "protocol error MalformedFrame: missing CBOR flag");
  const auto remote = ProtocolError::remote(ErrorCode::PairingExpired, "no_window: pairing window expired");
  // The display text keeps the reason word; only detail() removes it.
  EXPECT_EQ(remote.display(), "peer reported error PairingExpired: no_window: pairing window expired");
  EXPECT_EQ(ProtocolError::closed().display(), "connection closed");
  EXPECT_EQ(ProtocolError::crypto("record authentication failed").display(),
            "crypto failure: record authentication failed");
  EXPECT_EQ(error_code_of(ProtocolError::closed()), 500);
  EXPECT_EQ(error_code_of(ProtocolError::crypto("x")), 200);
  EXPECT_EQ(error_code_of(ProtocolError::io_errno(EIO)), 307);
  EXPECT_EQ(error_code_of(ProtocolError::remote(ErrorCode::Cancelled, "x")), 305);
  EXPECT_EQ(error_new(ErrorCode::MalformedFrame, "m").debug(), "Protocol { code: MalformedFrame, msg: \"m\" }");
}

TEST(ProtocolErrorText, ReasonWordAndDetail) {
  struct Case {
    const char* msg;
    const char* reason;  // nullptr: none
    const char* detail;
  };
  // "nospace" is not in the table and "no_space:x" lacks the blank after the colon, so both have
  // no reason and their detail is the whole message. "duplicate_destination" begins with another
  // table word, "duplicate", and must not be taken for it.
  const Case cases[] = {
      {"no_space: write: disk full", "no_space", "write: disk full"},
      {"nospace: write", nullptr, "nospace: write"},
      {"no_space:x", nullptr, "no_space:x"},
      {"no_window: pairing window expired", "no_window", "pairing window expired"},
      {"duplicate_destination: a.txt", "duplicate_destination", "a.txt"},
      {"duplicate: a.txt", "duplicate", "a.txt"},
  };
  for (const auto& c : cases) {
    const auto e = error_new(ErrorCode::Io, c.msg);
    if (c.reason) {
      // An ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(e.reason()) << c.msg;
      EXPECT_EQ(*e.reason(), c.reason);
    } else {
      EXPECT_FALSE(e.reason()) << c.msg;
    }
    EXPECT_EQ(e.detail(), c.detail);
  }
  // These errors carry no message, so the word must come from the errno value alone.
  const auto io = ProtocolError::io_errno(ENOSPC);
  EXPECT_EQ(*io.reason(), "no_space");
  EXPECT_EQ(*ProtocolError::io_errno(EACCES).reason(), "permission_denied");
  EXPECT_EQ(*ProtocolError::io_errno(EIO).reason(), "io_error");
  EXPECT_FALSE(ProtocolError::closed().reason());
  EXPECT_EQ(ProtocolError::closed().detail(), "connection closed");
  const auto failure = io_failure(std::error_code(ENOSPC, std::generic_category()), "write: disk full");
  // Equality includes the kind, so this also shows that io_failure gives a ProtocolErr with the
  // word in its text, not an IoErr.
  EXPECT_EQ(failure, error_new(ErrorCode::Io, "no_space: write: disk full"));
}

TEST(ErrorMsgBuilders, ReasonAndMessageForms) {
  const auto a = error_with_reason(ErrorCode::PairingExpired, "no_window", "pairing window expired");
  EXPECT_EQ(a.reason, "no_window");
  EXPECT_FALSE(a.reopens);
  const auto b = error_with_message(ErrorCode::UnknownPeer, "peer not accepted");
  EXPECT_FALSE(b.reason);
  EXPECT_EQ(b.msg, "peer not accepted");
}

}  // namespace
}  // namespace velkrin::wire
