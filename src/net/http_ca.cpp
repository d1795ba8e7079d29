/*
 * Builds one PEM text of root certificates from files and directories. caBundleFromEnv reads two
 * environment variables and calls buildCaBundle only when that pair of values is new to its cache;
 * buildCaBundle reads the sources whole and hands them to addPemCertificates, with one set of seen
 * blocks shared by all of them, so a certificate found in several places goes in once. The cache
 * lives as long as the process: a file changed on disk isn't noticed while the two values stay the
 * same.
 */
#include "net/http_ca.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace fenno {

namespace {

// Go's lists for Linux.
const char* const kSystemCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
const char* const kSystemCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

bool readCertFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Keeps only the certificate blocks, once each: other PEM blocks and stray
// text would upset the TLS library's reader.
void addPemCertificates(const std::string& pem, std::set<std::string>& seen, std::string& bundle) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    size_t end = pem.find(kEnd, pos);
    // A block without its end line is dropped, and the scan of this text stops there.
    if (end == std::string::npos) return;
    end += kEnd.size();
    std::string block = pem.substr(pos, end - pos);
    if (seen.insert(block).second) bundle.append(block).append("\n");
    pos = end;
  }
}

// Go skips symlinks that point into the same directory (the hash links).
bool isSameDirCertLink(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_symlink(ec)) return false;
  std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
  // A link such as "abcd.0" to "ca.pem" has no directory in its target and is skipped; one to
  // "../ca.pem" is read.
  return !ec && !target.has_parent_path();
}

std::string buildCaBundle(const std::string& file, const std::string& dirs) {
  std::string bundle;
  std::set<std::string> seen;
  std::vector<std::string> files;
  if (!file.empty()) {
    files.push_back(file);
  } else {
    files.assign(std::begin(kSystemCertFiles), std::end(kSystemCertFiles));
  }
  for (const std::string& f : files) {
    std::string data;
    if (readCertFile(f, data)) {
      addPemCertificates(data, seen, bundle);
      // The first file that opens ends the search, even when it holds no certificate.
      break;
    }
  }
  std::vector<std::string> dirList;
  if (!dirs.empty()) {
    size_t start = 0;
    while (true) {
      size_t colon = dirs.find(':', start);
      // "/a:/b" gives "/a", then "/b".
      dirList.push_back(dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    dirList.assign(std::begin(kSystemCertDirs), std::end(kSystemCertDirs));
  }
  for (const std::string& dir : dirList) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    // With ec given, a directory that can't be opened yields no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) entries.push_back(entry);
    // The system lists entries in no fixed order; sorting keeps the bundle's order stable.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      if (isSameDirCertLink(entry)) continue;
      std::string data;
      if (readCertFile(entry.path(), data)) addPemCertificates(data, seen, bundle);
    }
  }
  return bundle;
}

}  // namespace

std::optional<std::string> caBundleFromEnv() {
  const char* fileEnv = std::getenv("SSL_CERT_FILE");
  const char* dirsEnv = std::getenv("SSL_CERT_DIR");
  std::string file = fileEnv ? fileEnv : "";
  std::string dirs = dirsEnv ? dirsEnv : "";
  if (file.empty() && dirs.empty()) return std::nullopt;

  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::string> cache;
  // Held while the bundle is built too, so threads that ask at the same time build it once.
  std::lock_guard<std::mutex> lock(mu);
  auto key = std::make_pair(file, dirs);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, buildCaBundle(file, dirs)).first;
  return it->second;
}

}  // namespace fenno
