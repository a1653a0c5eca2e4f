// register, pause, resume and unregister run as the real executable against the
// reference server.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/test_certs.hpp"

namespace qz::test {
namespace {

namespace fs = std::filesystem;

class RegisterProcess : public ::testing::Test {
 protected:
  // Both calls succeed unless a test installs another answer. The returned token differs from the
  // registration token, so a test can tell which of the two was stored or sent.
  void SetUp() override {
    pb::Credential credential;
    credential.set_token("runner-credential");
    server.reply("Register", credential);
    server.reply("Control", pb::Ack());
  }

  ProcessResult runner(std::vector<std::string> args, ProcessOptions options = {}) {
    // Inserted at the front so that --home precedes the command word in args.
    args.insert(args.begin(), {"--home", home.string()});
    // emplace keeps an entry that is already there, so a value the test put in options.env wins
    // over these defaults.
    options.env.emplace("QZ_RUNNER_HOME", std::nullopt);
    options.env.emplace("QZ_RUNNER_TOKEN", std::nullopt);
    options.env.emplace("QZ_TLS_CA", std::nullopt);
    return run_process(QZ_RUNNER_EXE, args, options);
  }
  ProcessResult register_runner(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"register",           "--server", origin,     "--token",
                                  "registration-token", "--name",   "builder-7"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runner(args);
  }

  ReferenceServer server;
  // Members are initialised in the order they are declared: server must stand before origin, which
  // asks for its port, and dir before home.
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  TempDir dir;
  fs::path home = dir / "home";
};

// The comma-separated labels are split, joined with windows, x64 and x86_64, then sorted with
// duplicates merged. The three given and three added make five entries, because "windows" occurs
// twice and "Windows" counts as a different label.
TEST_F(RegisterProcess, RegisterStoresTheReturnedCredential) {
  auto result = register_runner({"--labels", "gpu,windows,Windows", "--max-jobs", "3"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Registered builder-7 in " + home.string() + "\n");
  EXPECT_EQ(result.err, "");

  auto requests = server.requests<pb::RegisterRequest>("Register");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].token(), "registration-token");
  EXPECT_EQ(requests[0].name(), "builder-7");

  std::string toml = test::file_text(home / "runner.toml");
  EXPECT_NE(toml.find("token = \"runner-credential\""), std::string::npos) << toml;
  // The registration token serves the Register call only and must not remain on disk.
  EXPECT_EQ(toml.find("registration-token"), std::string::npos) << toml;
  EXPECT_NE(toml.find("max_cache_gb = 100"), std::string::npos) << toml;
  EXPECT_NE(toml.find("workflow_version = 2"), std::string::npos) << toml;
  // This also pins the layout of the array: one label a line, indented by four spaces, with a
  // comma after the last.
  EXPECT_NE(
      toml.find("\"Windows\",\n    \"gpu\",\n    \"windows\",\n    \"x64\",\n    \"x86_64\","),
      std::string::npos)
      << toml;
  struct stat st {};
  ASSERT_EQ(::stat((home / "runner.toml").c_str(), &st), 0);
  // The mask 0777 drops the file type bits from st_mode and leaves the permissions, which must let
  // only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600) << "runner.toml holds the credential";
}

TEST_F(RegisterProcess, AlreadyRegisteredComesFirstAndConnectsNowhere) {
  ASSERT_EQ(register_runner().exit_code, 0);
  // A limit of 0 would be refused by itself, so getting "Already registered" shows that the
  // existing file is looked for before the options are checked.
  auto again = register_runner({"--max-jobs", "0"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Error: Already registered\n");
  // The one call is the first registration; the second command added none.
  EXPECT_EQ(server.calls("Register"), 1u);
}

TEST_F(RegisterProcess, RefusedOptionsConnectNowhere) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--max-jobs", "129"}, "Error: Invalid resource limit\n"},
      {{"--gpu", "1025"}, "Error: Invalid resource limit\n"},
      {{"--executor", "vm", "--launcher", "relative/launcher"},
       "Error: Specify an absolute, trusted --launcher\n"},
      {{"--executor", "docker"}, "Error: Specify --image\n"},
  };
  // The cases share one home. A case that wrote runner.toml would make the next one fail with
  // "Already registered" instead of its own message.
  for (const auto& [extra, expected] : cases) {
    auto result = register_runner(extra);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, expected);
  }
  EXPECT_EQ(server.calls("Register"), 0u);
  EXPECT_FALSE(fs::exists(home / "runner.toml"));
}

TEST_F(RegisterProcess, RefusedRegistrationWritesNothing) {
  server.fail("Register", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad token"));
  auto result = register_runner();
  EXPECT_EQ(result.exit_code, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test; the server's own
  // text is looked for separately below.
  EXPECT_EQ(result.err.rfind("Error: code: 'The caller does not have permission", 0), 0u)
      << result.err;
  EXPECT_NE(result.err.find("bad token"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(home / "runner.toml"));
}

TEST_F(RegisterProcess, ControlSendsTheStoredCredentialAndActionWord) {
  ASSERT_EQ(register_runner().exit_code, 0);
  for (const char* action : {"pause", "resume"}) {
    auto result = runner({action});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, std::string(action) + " OK\n");
    // Neither command may remove the registration, and resume needs the file that pause has read.
    EXPECT_TRUE(fs::exists(home / "runner.toml"));
  }
  auto requests = server.requests<pb::ControlRequest>("Control");
  ASSERT_EQ(requests.size(), 2u);
  // The credential comes from runner.toml, since the command line carries only the home and the
  // action.
  EXPECT_EQ(requests[0].token(), "runner-credential");
  EXPECT_EQ(requests[0].action(), "pause");
  EXPECT_EQ(requests[1].action(), "resume");
}

TEST_F(RegisterProcess, UnregisterDeletesTheFileOnlyAfterTheAcknowledgement) {
  ASSERT_EQ(register_runner().exit_code, 0);
  // Deleting a file needs write permission on its folder, not on the file, so a read-only
  // runner.toml must not stop unregister.
  fs::permissions(home / "runner.toml", fs::perms::owner_read);
  // Atomic because the handler sets it on another thread while this one waits in run_process.
  std::atomic<bool> file_there_during_call{false};
  server.on("Control", [&](ServerCall& call) {
    call.read_all();
    // Looked up before the Ack is written: a runner that deleted the file first and called
    // afterwards would leave this false.
    file_there_during_call = fs::exists(home / "runner.toml");
    call.write(pb::Ack());
    return grpc::Status::OK;
  });
  auto result = runner({"unregister"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "unregister OK\n");
  EXPECT_TRUE(file_there_during_call);
  EXPECT_FALSE(fs::exists(home / "runner.toml"));
}

TEST_F(RegisterProcess, RefusedUnregisterKeepsTheFile) {
  ASSERT_EQ(register_runner().exit_code, 0);
  // With an empty status message the error line ends after the code, with no message part.
  server.fail("Control", grpc::Status(grpc::StatusCode::NOT_FOUND, ""));
  auto result = runner({"unregister"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: code: 'Some requested entity was not found'\n");
  EXPECT_TRUE(fs::exists(home / "runner.toml"));
}

TEST_F(RegisterProcess, PauseWithoutRegistrationFailsBeforeConnecting) {
  // Nothing has created home here, so loading runner.toml fails with error 2, which is printed as
  // the cause.
  auto result = runner({"pause"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Error: Register this runner first\n\nCaused by:\n    No such file or directory (os "
            "error 2)\n");
  EXPECT_EQ(server.calls("Control"), 0u);
}

// A runner.toml that is a FIFO would block every command that loads it; it is refused
// as unreadable, and a file that is merely large is refused as well.
TEST_F(RegisterProcess, ARunnerTomlThatIsNotARegularFileAsksForRegistration) {
  // No registration has run in this test, so the folder must be made before the FIFO can be placed
  // in it.
  fs::create_directories(home);
  ASSERT_EQ(::mkfifo((home / "runner.toml").c_str(), 0600), 0);
  for (const char* command : {"pause", "run"}) {
    auto result = runner({command});
    EXPECT_EQ(result.exit_code, 1) << command;
    EXPECT_EQ(result.err,
              "Error: Register this runner first\n\nCaused by:\n    not a regular file (a "
              "FIFO)\n")
        << command;
  }
  // The FIFO has to go first: opening it for writing would block this test until a reader came.
  fs::remove(home / "runner.toml");
  std::ofstream(home / "runner.toml") << "name = \"n\"\n";
  // 64 << 20 is 67108864 bytes, four times the limit of 16777216. Growing the file this way fills
  // it with zeros without writing them out here.
  fs::resize_file(home / "runner.toml", 64 << 20);
  auto result = runner({"pause"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Error: Register this runner first\n\nCaused by:\n    file is larger than 16 MiB "
            "(16777216 bytes)\n");
  EXPECT_EQ(server.calls("Control"), 0u);
}

// The server's certificate comes from a test authority, so the handshake succeeds only when
// QZ_TLS_CA names that authority's file.
TEST(RegisterTls, HttpsWithTheExtraRootOnly) {
  TempDir dir;
  auto certs = make_test_certs(dir.path());
  ReferenceServer server(TlsIdentity{certs.server_cert_pem, certs.server_key_pem});
  pb::Credential credential;
  credential.set_token("tls-credential");
  server.reply("Register", credential);
  std::string origin = "https://localhost:" + std::to_string(server.port());
  // Each run gets a home of its own, so no run can find the registration of another.
  auto run = [&](const char* home, std::optional<std::string> ca) {
    ProcessOptions options;
    options.env["QZ_TLS_CA"] = ca;
    return run_process(QZ_RUNNER_EXE,
                       {"--home", (dir / home).string(), "register", "--server", origin, "--token",
                        "t", "--name", "secure"},
                       options);
  };
  auto untrusted = run("a", std::nullopt);
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_EQ(untrusted.err.rfind("Error: transport error\n\nCaused by:\n", 0), 0u) << untrusted.err;
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;

  // A CA path that cannot be opened ends the command with the plain I/O error, without the
  // transport error wrapped around it.
  auto missing = run("b", (dir / "missing.pem").string());
  EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");

  auto trusted = run("c", certs.ca_pem.string());
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  EXPECT_NE(test::file_text(dir / "c" / "runner.toml").find("tls-credential"), std::string::npos);
}

}  // namespace
}  // namespace qz::test
