// The image file and the engine library for the header routines.
#pragma once

#include <string>

#include "handles.h"
#include "header_cipher.h"

namespace cw {

struct AppState;

class Win32HeaderEnvironment : public HeaderEnvironment {
 public:
  // `imagePath`: "vx.img"; `libraryPath`: "%sSealcore.DLL" of the work folder.
  Win32HeaderEnvironment(std::wstring imagePath, std::wstring libraryPath)
      : imagePath_(std::move(imagePath)), libraryPath_(std::move(libraryPath)) {}

  std::size_t ReadImageStart(std::uint8_t* buffer, std::size_t size) override;
  bool LoadCipher(bool decrypt, DataCipherApi* api) override;
  void UnloadCipher() override { library_.reset(); }
  bool OpenImage() override;
  bool ReadHeader(std::uint8_t* buffer, std::size_t size) override;
  bool WriteHeader(const std::uint8_t* buffer, std::size_t size) override;
  void CloseImage() override { image_.reset(); }

 private:
  std::wstring imagePath_;
  std::wstring libraryPath_;
  fw::UniqueModule library_;
  fw::UniqueHandle image_;
};

// The two header routines on the image of `app`'s work folder with the
// engine library of that folder.
int EncipherImageHeader(const AppState& app, const Verifier& stored);
int DecipherImageHeader(const AppState& app, const Verifier& stored, const Verifier& entered);

}  // namespace cw
