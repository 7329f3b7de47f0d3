// A directory of its own under /tmp for the files of a test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

class scratch_dir {
  public:
    // The directory is /tmp/<prefix>XXXXXX; its path is empty if it could not be made.
    explicit scratch_dir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    ~scratch_dir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }

    [[nodiscard]] const std::string& path() const {
        return path_;
    }
    [[nodiscard]] std::string file(const std::string& name) const {
        return path_ + "/" + name;
    }
    // Writes a file here and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string at = file(name);
        std::ofstream(at, std::ios::binary) << text;
        return at;
    }

  private:
    std::string path_;
};
