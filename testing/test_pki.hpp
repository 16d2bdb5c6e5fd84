// Test certificates made at test time with the `openssl` command: a CA, and a server key and
// certificate for the name "velsar.test" signed by it. Files live in a fresh temporary directory
// removed by the destructor.
#pragma once

#include <filesystem>
#include <string>

namespace velsar::standin {

inline constexpr const char* kTestServerName = "velsar.test";

class TestPki {
 public:
  // Throws std::runtime_error when `openssl` fails.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  // A second CA that signed nothing here.
  const std::string& other_ca_pem() const { return other_ca_pem_; }
  const std::string& server_key_pem() const { return server_key_pem_; }
  const std::string& server_certificate_pem() const { return server_certificate_pem_; }

 private:
  std::filesystem::path dir_;
  std::string ca_pem_;
  std::string other_ca_pem_;
  std::string server_key_pem_;
  std::string server_certificate_pem_;
};

}  // namespace velsar::standin
