/*
 * Builds a throwaway certificate set by running the `openssl` command in a new directory, then
 * reads the PEM files into strings. The constructor's steps depend on each other: the directory
 * comes first, and the CA must exist before it can sign the server's request.
 */
#include "testing/test_pki.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velsar::standin {

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Discards the command's output, so the exception carries the command text instead.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command);
  }
}

}  // namespace

TestPki::TestPki() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velsar-pki-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so afterwards `pattern` holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const std::string d = dir_.string();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
      "/ca.pem -days 2 -subj /CN=velsar-test-ca");
  run("openssl req -x509" + ec + " -keyout " + d + "/other.key -out " + d +
      "/other.pem -days 2 -subj /CN=velsar-other-ca");
  run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
      "/server.csr -subj /CN=" + kTestServerName);
  {
    // The inner scope closes the stream, so the extension file is fully written before openssl
    // reads it.
    std::ofstream ext(dir_ / "server.ext");
    ext << "subjectAltName=DNS:" << kTestServerName << "\n";
  }
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/server.ext");
  ca_pem_ = read_file(dir_ / "ca.pem");
  other_ca_pem_ = read_file(dir_ / "other.pem");
  server_key_pem_ = read_file(dir_ / "server.key");
  server_certificate_pem_ = read_file(dir_ / "server.pem");
}

TestPki::~TestPki() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace velsar::standin
