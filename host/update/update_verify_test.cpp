/*
 * Runs the update checks over real files in a temporary folder, with signatures made by the
 * minisign tool. SetUp makes two key pairs and a fake installer; sign then signs the file on disk,
 * offer hashes the bytes in content_, and verify checks the file against the offer and the first
 * public key. A test that changes content_ must therefore write setup.exe again before it signs or
 * verifies, or the offer and the file no longer describe the same bytes.
 */
#include "host/update/update_verify.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"
#include "core/fs/atomic_file.h"
#include "core/testing/test_util.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host {
namespace {

namespace fsys = std::filesystem;

// Signs with the real minisign tool, so the verifier is checked against an
// implementation that is not ours.
class UpdateVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    VELKRIN_SKIP_WITHOUT_TOOL("minisign");
    // -W leaves the secret key without a password, so the later signing runs ask for nothing.
    ASSERT_TRUE(run("minisign -G -W -p " + p("key.pub") + " -s " + p("key.sec")));
    ASSERT_TRUE(run("minisign -G -W -p " + p("other.pub") + " -s " + p("other.sec")));
    // 0x4d 0x5a is "MZ", the mark a Windows program starts with, so the file gets past the
    // not_installer check.
    content_ = Bytes{0x4d, 0x5a, 0x90, 0x00};
    append(content_, as_bytes(" fake installer body"));
    write(p("setup.exe"), content_);
  }

  std::string p(const std::string& name) const { return (dir_ / name).string(); }
  static bool run(const std::string& cmd) {
    return velkrin::testing::run_capture(cmd + " >/dev/null 2>&1").has_value();
  }
  static void write(const std::string& path, ByteView data) { ASSERT_TRUE(velkrin::fs::write_atomic(path, data)); }
  static std::string b64_of(const std::string& path) { return encoding::base64_encode(*velkrin::fs::read_file(path)); }

  // Signs setup.exe; returns the Base64 of the .minisig file.
  std::string sign(const std::string& trusted, bool legacy = false, const std::string& key = "key.sec") {
    const std::string sig = p("setup.exe.minisig");
    // A signature left by an earlier call is removed first, so the one read back below can only
    // come from this run.
    fsys::remove(sig);
    // The shell's printf turns a backslash and t in trusted into a real tab, which separates the
    // fields of the comment.
    EXPECT_TRUE(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + p(key) + " -m " + p("setup.exe") +
                    " -t \"$(printf '" + trusted + "')\""));
    return b64_of(sig);
  }
  UpdateOffer offer(const std::string& minisig, const std::string& version) const {
    // Size and hash come from content_, not from the file, so an offer made after a change to
    // content_ matches the changed bytes.
    const auto d = crypto::sha256(content_);
    return UpdateOffer{content_.size(), Bytes(d.begin(), d.end()), version, minisig};
  }
  std::optional<UpdateVerifyFailure> verify(const UpdateOffer& o) { return verify_update_file(p("setup.exe"), o, b64_of(p("key.pub"))); }

  // Must stay declared before dir_, which is initialised from it.
  platform::testing::TempDir temp_{"velkrin_update"};
  fsys::path dir_ = temp_.path();
  Bytes content_;
};

TEST_F(UpdateVerify, AcceptsPrehashedAndLegacySignatures) {
  const auto sig = sign("file:x.exe\\tversion:1.4.0");
  EXPECT_EQ(verify(offer(sig, "1.4.0")), std::nullopt);
  // The trusted comment still says 1.4.0, so with size, hash and signature all good only the
  // version differs.
  EXPECT_EQ(verify(offer(sig, "1.4.1")), UpdateVerifyFailure::version);
  // Whitespace around the Base64 texts is removed first.
  EXPECT_EQ(verify(offer("\n  " + sig + " \n", "1.4.0")), std::nullopt);
  const auto legacy = sign("version:2.0", true);
  // Makes sure that -l really gave the legacy form, so the next check does cover that path.
  ASSERT_FALSE(parse_minisign_signature(legacy)->prehashed);
  EXPECT_EQ(verify(offer(legacy, "2.0")), std::nullopt);
}

TEST_F(UpdateVerify, EachCheckFailsWithItsReason) {
  const auto sig = sign("version:1.4.0");
  auto o = offer(sig, "1.4.0");
  o.size -= 1;
  EXPECT_EQ(verify(o), UpdateVerifyFailure::size);
  o = offer(sig, "1.4.0");
  o.sha256[0] ^= 1;
  EXPECT_EQ(verify(o), UpdateVerifyFailure::checksum);
  o.sha256.resize(31);
  EXPECT_EQ(verify(o), UpdateVerifyFailure::checksum);
  // This comment is validly signed but has no version field, which counts as a version mismatch.
  EXPECT_EQ(verify(offer(sign("timestamp:1\\tfile:x"), "1.4.0")), UpdateVerifyFailure::version);
  EXPECT_EQ(verify(offer("not base64!", "1.4.0")), UpdateVerifyFailure::signature);
  EXPECT_EQ(verify(offer(sign("version:1.4.0", false, "other.sec"), "1.4.0")), UpdateVerifyFailure::signature);
  EXPECT_EQ(verify_update_file(p("missing.exe"), offer(sig, "1.4.0"), b64_of(p("key.pub"))),
            UpdateVerifyFailure::disk);
  EXPECT_EQ(update_failure_reason(UpdateVerifyFailure::not_installer), "not_installer");
}

TEST_F(UpdateVerify, TamperedTrustedCommentOrContentIsRefused) {
  const auto sig_b64 = sign("version:1.4.0");
  const auto sig_raw = *encoding::base64_decode(sig_b64);
  std::string sig_text(as_chars(sig_raw));
  const auto at = sig_text.find("version:1.4.0");
  ASSERT_NE(at, std::string::npos);
  sig_text.replace(at, 13, "version:1.9.9");
  // The offer names 1.9.9 too, so the version would match the edited comment; the refusal has to
  // come from the global signature, which covers the trusted comment.
  EXPECT_EQ(verify(offer(encoding::base64_encode(as_bytes(sig_text)), "1.9.9")), UpdateVerifyFailure::signature);

  // Same size, matching checksum in the offer, different bytes: only the signature catches it.
  content_[5] ^= 0x20;
  write(p("setup.exe"), content_);
  EXPECT_EQ(verify(offer(sig_b64, "1.4.0")), UpdateVerifyFailure::signature);
}

TEST_F(UpdateVerify, NotAnInstallerIsRefusedEvenWhenSigned) {
  content_ = to_bytes("ZM not a program");
  // Written before sign runs, so size, hash and signature all fit the new bytes and only the
  // opening mark, ZM in place of MZ, is wrong.
  write(p("setup.exe"), content_);
  EXPECT_EQ(verify(offer(sign("version:1.0"), "1.0")), UpdateVerifyFailure::not_installer);
}

// The copy that is run is the copy that was checked: later writes to the
// downloaded file reach neither its bytes nor its checks.
TEST_F(UpdateVerify, PrivateCopyIsTheFileThatWasChecked) {
  const auto sig = sign("version:1.4.0");
  fsys::create_directory(p("private"));
  auto copy = copy_and_verify_update(p("setup.exe"), p("private"), offer(sig, "1.4.0"), b64_of(p("key.pub")));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->path.parent_path(), fsys::path(p("private")));
  EXPECT_EQ(fsys::status(copy->path).permissions() & fsys::perms::mask,
            fsys::perms::owner_read | fsys::perms::owner_write);

  // Changing a separate buffer leaves content_ as the original, so offer() and the comparisons
  // below still describe what was checked.
  Bytes tampered = content_;
  tampered[5] ^= 0x20;
  write(p("setup.exe"), tampered);
  EXPECT_EQ(velkrin::fs::read_file(copy->path), content_);
  EXPECT_EQ(verify_update_file(copy->path, offer(sig, "1.4.0"), b64_of(p("key.pub"))), std::nullopt);
  // The handle given back reads the checked bytes from the start.
  Bytes through_handle(content_.size());
  ASSERT_TRUE(copy->file.read_exact(through_handle));
  EXPECT_EQ(through_handle, content_);

  // Each call makes its own copy.
  write(p("setup.exe"), content_);
  auto second = copy_and_verify_update(p("setup.exe"), p("private"), offer(sig, "1.4.0"), b64_of(p("key.pub")));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->path, copy->path);
}

TEST_F(UpdateVerify, FailedCheckLeavesNoCopy) {
  const auto sig = sign("version:1.4.0");
  // One folder serves the failing calls that follow, so a copy left by an earlier one would still
  // show in the emptiness check at the end.
  fsys::create_directory(p("private"));
  const auto key = b64_of(p("key.pub"));
  auto o = offer(sig, "1.4.0");
  o.sha256[0] ^= 1;
  EXPECT_EQ(copy_and_verify_update(p("setup.exe"), p("private"), o, key).error(), UpdateVerifyFailure::checksum);
  EXPECT_EQ(copy_and_verify_update(p("setup.exe"), p("private"), offer(sig, "2.0"), key).error(),
            UpdateVerifyFailure::version);
  EXPECT_EQ(copy_and_verify_update(p("setup.exe"), p("private"), offer(sign("version:1.4.0", false, "other.sec"), "1.4.0"), key)
                .error(),
            UpdateVerifyFailure::signature);
  // sig holds the text itself, so it does not matter that signing with the other key has since
  // replaced the signature file.
  o = offer(sig, "1.4.0");
  o.size += 1;
  EXPECT_EQ(copy_and_verify_update(p("setup.exe"), p("private"), o, key).error(), UpdateVerifyFailure::size);
  EXPECT_EQ(copy_and_verify_update(p("missing.exe"), p("private"), offer(sig, "1.4.0"), key).error(),
            UpdateVerifyFailure::disk);
  EXPECT_EQ(copy_and_verify_update(p("setup.exe"), p("no-such-folder"), offer(sig, "1.4.0"), key).error(),
            UpdateVerifyFailure::disk);
  EXPECT_TRUE(fsys::is_empty(p("private")));
  EXPECT_FALSE(fsys::exists(p("no-such-folder")));
}

}  // namespace
}  // namespace velkrin::host
