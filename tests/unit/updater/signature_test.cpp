// The minisign-format verifier against keys and signatures the test makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "test_keys.hpp"
#include "updater/minisign.hpp"

namespace qb::updater {
namespace {

using testing::SignOptions;
using testing::TestKey;

// Padding is required and has to be exact: one, two and three output bytes are covered by the good
// cases.
TEST(Base64, StrictDecoding) {
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("TWFu"), "Man");
  EXPECT_EQ(base64_decode("TWE="), "Ma");
  EXPECT_EQ(base64_decode("TQ=="), "M");
  // Besides wrong lengths and stray characters, the list holds non-zero leftover bits. TR== has
  // the same first byte as TQ==, but R is 010001 and its last four bits are not zero, so accepting
  // it would give one value two spellings.
  for (const char* bad : {"TWF", "TWE", "TQ=", "T===", "TW=u", "TWFu\n", "TW u",
                          "TR==", "TWF=", "TQ==TWFu", "TWF*"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // Covers zero bytes and bytes above 127. As 256 leaves 1 when divided by 3, the round trip also
  // ends in a padded group.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(PublicKey, ReadsTheKeyFileAndRefusesOthers) {
  TestKey k;
  auto key = parse_public_key(k.public_key_text());
  ASSERT_TRUE(key) << key.error();
  // The key alone, without the algorithm tag and the key id stored before it.
  EXPECT_EQ(key->key.size(), 32u);

  struct Case {
    std::string text;
    const char* part;
  } cases[] = {
      {"", "none was set"},
      {"not base64!", "not base64"},
      {base64_encode("just one line\n"), "not a key file"},
      {base64_encode("untrusted comment: k\n" + base64_encode("Ed123") + "\n"), "malformed"},
      {base64_encode("untrusted comment: k\n" + base64_encode(std::string(42, 'x')) + "\n"),
       "unsupported key algorithm"},
  };
  // The last two cases separate length from algorithm: Ed123 has the right tag but only 5 bytes,
  // while 42 bytes is the right size (2 tag, 8 id, 32 key) with the wrong tag.
  for (const auto& c : cases) {
    auto r = parse_public_key(c.text);
    ASSERT_FALSE(r) << c.part;
    EXPECT_NE(r.error().find(c.part), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().starts_with("invalid updater public key: ")) << r.error();
  }
}

TEST(Verify, BothFormsOfAGoodSignaturePass) {
  TestKey k;
  auto key = parse_public_key(k.public_key_text());
  ASSERT_TRUE(key);
  const std::string pkg = "!<arch>\ndebian-binary   payload bytes";
  // The prehashed form signs the 64-byte BLAKE2b digest of the package, the other the package
  // itself. The parser has to tell them apart by the tag, ED or Ed.
  for (bool prehashed : {true, false}) {
    SignOptions o;
    o.prehashed = prehashed;
    auto sig = parse_signature(k.sign(pkg, o));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_EQ(sig->trusted_comment, o.trusted_comment);
    EXPECT_TRUE(verify_bytes(*key, *sig, pkg)) << "prehashed=" << prehashed;
  }
}

TEST(Verify, EveryFaultIsRefused) {
  TestKey k, other;
  TestKey forger;
  // With equal ids the id comparison passes, so only the Ed25519 check is left to refuse this key.
  forger.copy_id_from(k);
  auto key = parse_public_key(k.public_key_text());
  ASSERT_TRUE(key);
  const std::string pkg = "the package's bytes";
  std::string tampered = pkg;
  // Flips the lowest bit of the first space, giving "the!package's bytes": same length, one bit
  // different.
  tampered[3] ^= 1;

  SignOptions legacy;
  legacy.prehashed = false;
  SignOptions edited;
  edited.alter_comment = true;
  SignOptions other_id;
  other_id.alter_key_id = true;
  SignOptions bad_alg;
  bad_alg.algorithm = "Ex";
  const std::string good = k.sign(pkg);
  // Dropping 8 characters keeps the length a multiple of 4, so the outer base64 still decodes and
  // the damage shows in the last line of the file inside.
  std::string truncated = good.substr(0, good.size() - 8);

  struct Case {
    const char* name;
    std::string signature;
    std::string bytes;
    const char* part;
  } cases[] = {
      {"tampered package", good, tampered, "does not match its signature"},
      {"tampered package, legacy form", k.sign(pkg, legacy), tampered,
       "does not match its signature"},
      {"trusted comment edited", k.sign(pkg, edited), pkg, "trusted comment does not verify"},
      {"another key id", k.sign(pkg, other_id), pkg, "signed with another key"},
      {"signed by another key", other.sign(pkg), pkg, "signed with another key"},
      {"another key under the same id", forger.sign(pkg), pkg, "does not match its signature"},
      {"unknown algorithm", k.sign(pkg, bad_alg), pkg, "unsupported signature algorithm"},
      {"truncated base64", truncated, pkg, "invalid update signature"},
      {"not a signature file", base64_encode("hello\n"), pkg, "not a signature file"},
  };
  for (const auto& c : cases) {
    auto sig = parse_signature(c.signature);
    // A fault may surface while parsing or only while verifying; err takes the message from
    // whichever step refused, and the expected part is looked for there.
    std::string err = sig ? std::string() : sig.error();
    if (sig) {
      auto v = verify_bytes(*key, *sig, c.bytes);
      ASSERT_FALSE(v) << c.name;
      err = v.error();
    }
    EXPECT_NE(err.find(c.part), std::string::npos) << c.name << ": " << err;
  }
}

// The format as Debian's minisign writes it, when the tool is installed.
TEST(Verify, SignaturesOfTheMinisignTool) {
  platform::env_init_from_process();
  auto path = platform::env_get("PATH").value_or("/usr/bin:/bin");
  // Skipping returns from the test here, before any folder is created.
  if (!platform::find_program("minisign", path)) GTEST_SKIP() << "minisign is not installed";
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qb-minisign-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Returns nothing because ASSERT_TRUE needs a void function; a failure leaves this lambda, not
  // the test around it.
  auto run = [&](std::vector<std::string> argv) {
    auto r = platform::run_capture(argv, platform::env_block());
    ASSERT_TRUE(r && r->status.success()) << argv[1];
  };
  // The parsers take the whole file wrapped in base64 once more, the same shape TestKey produces.
  auto b64_of = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return base64_encode(ss.str());
  };
  const std::string pkg = "a package\n";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // minisign reads them.
  std::ofstream(dir / "pkg", std::ios::binary) << pkg;
  // With -W the secret key has no password, so neither this step nor the signing steps prompt for
  // one.
  run({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()});
  run({"minisign", "-S", "-s", (dir / "k.key").string(), "-m", (dir / "pkg").string(), "-t",
       "release 0.2.0"});
  // -l asks for the legacy form without prehashing; -x names its output so it does not overwrite
  // pkg.minisig from the step before.
  run({"minisign", "-S", "-l", "-s", (dir / "k.key").string(), "-m", (dir / "pkg").string(), "-x",
       (dir / "legacy.minisig").string()});
  auto key = parse_public_key(b64_of(dir / "k.pub"));
  ASSERT_TRUE(key) << key.error();
  for (const char* name : {"pkg.minisig", "legacy.minisig"}) {
    auto sig = parse_signature(b64_of(dir / name));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(verify_bytes(*key, *sig, pkg)) << name;
    // One byte appended to the package has to break both forms.
    EXPECT_FALSE(verify_bytes(*key, *sig, pkg + " ")) << name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qb::updater
