#pragma once
// The page's files as the host serves them: from a folder (--dist) or the embedded page, told
// that they run against this host, each compressed copy made once.
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/context.hpp"

namespace qb::httphost {

class PageFiles {
 public:
  // Lists the folder's files; each is read on its first request and kept. Without a folder the
  // embedded page is served.
  void load(std::optional<std::filesystem::path> dist);
  void serve(const desktop::AppContext& context, const httplib::Request& req,
             httplib::Response& res);
  // The theme saved in the settings, handed to the page before its first frame ("dark",
  // "light"; anything else: none).
  void set_saved_theme(std::string theme);

 private:
  std::shared_ptr<const std::string> dist_file(const std::string& path);
  std::shared_ptr<const std::string> packed(const std::string& path, const std::string& body);

  std::mutex theme_mu_;
  std::string theme_;
  std::optional<std::filesystem::path> dist_;
  std::map<std::string, std::filesystem::path> dist_files_;
  std::mutex dist_mu_;
  std::map<std::string, std::shared_ptr<const std::string>> dist_bodies_;
  std::mutex packed_mu_;
  std::map<std::string, std::shared_ptr<const std::string>> packed_;
};

}  // namespace qb::httphost
