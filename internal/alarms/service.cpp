#include "internal/alarms/service.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "pkg/logging/logger.h"

namespace dpx::alarms {

const errors::Error ErrBadFileContent = errors::New("bad file");
const errors::Error ErrServiceStopping = errors::New("service is shutting down");
const errors::Error ErrNotGzip = errors::New("not a gzip stream");
const errors::Error ErrBadDocument = errors::New("compressed document unreadable");

namespace {

constexpr std::string_view kNamePrefix = "pam559_";
constexpr std::string_view kNameSuffix = ".gz";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, 15 + 16) == Z_OK; }  // gzip only, no zlib or raw
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream* operator->() { return &z_; }
  z_stream* get() { return &z_; }
  bool ok() const { return ok_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

errors::Result<DiagnosticDataTransmission> DecodeCompressed(std::string_view file,
                                                            const UploadLimits& limits) {
  Inflater z;
  if (!z.ok()) return errors::Wrap(ErrBadDocument, errors::New("cannot start decompression"));
  gz_header header{};
  inflateGetHeader(z.get(), &header);
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  z->avail_in = static_cast<uInt>(file.size());

  Decoder decoder(limits.xml);
  std::array<char, 16 * 1024> out{};
  std::size_t total = 0;
  bool first_member = true;
  while (true) {
    z->next_out = reinterpret_cast<Bytef*>(out.data());
    z->avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(z.get(), Z_NO_FLUSH);
    const std::size_t produced = out.size() - z->avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
      const std::string why = z->msg != nullptr ? z->msg : "unexpected end of stream";
      // Like a gzip reader that reads the header when it is opened: a stream
      // that is not gzip from its first bytes is refused as such; damage
      // later shows up while the document is read.
      if (first_member && header.done != 1) return errors::Wrap(ErrNotGzip, errors::New(why));
      return errors::Wrap(ErrBadDocument, errors::New(why));
    }
    if (header.done == 1) first_member = false;
    total += produced;
    const std::size_t consumed = file.size() - z->avail_in;
    if (total > limits.max_decompressed_bytes ||
        (total > limits.max_ratio_after &&
         total / std::max<std::size_t>(consumed, 1) > limits.max_ratio)) {
      return errors::Wrap(
          ErrBadDocument,
          errors::Errorf("decompressed document exceeds {} bytes or a compression ratio of {}",
                         limits.max_decompressed_bytes, limits.max_ratio));
    }
    if (produced > 0) {
      auto done = decoder.Feed({out.data(), produced});
      if (!done.ok()) return errors::Wrap(ErrBadDocument, done.error());
      // Bytes after the document are never decompressed.
      if (*done) break;
    }
    if (rc == Z_STREAM_END) {
      if (z->avail_in == 0) break;
      // Concatenated members form one stream, as gzip readers take them.
      if (inflateReset(z.get()) != Z_OK) {
        return errors::Wrap(ErrBadDocument, errors::New("cannot restart decompression"));
      }
      header = gz_header{};
      inflateGetHeader(z.get(), &header);
      continue;
    }
    if (rc == Z_BUF_ERROR && z->avail_in == 0 && produced == 0) {
      return errors::Wrap(ErrBadDocument, errors::New("unexpected end of stream"));
    }
  }
  auto ddt = decoder.Finish();
  if (!ddt.ok()) return errors::Wrap(ErrBadDocument, ddt.error());
  return ddt;
}

AlarmService::AlarmService(std::shared_ptr<AlarmQueue> queue, async::StopSignal stop,
                           UploadLimits limits)
    : eventChannel_(std::move(queue)), stop_(std::move(stop)), limits_(limits) {}

errors::Error AlarmService::SendAlarmMessage(std::string_view file, const FileHeader& header) {
  const std::string name = Lower(header.Filename);
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) {
    return errors::Compose(fmt::format("{}: unexpected filename, {} doesn't match pam559_*.gz",
                                       ErrBadFileContent.Message(), name),
                           {ErrBadFileContent});
  }
  auto ddt = DecodeCompressed(file, limits_);
  if (!ddt.ok()) {
    if (ddt.error().Is(ErrNotGzip)) {
      logging::Warning("Failed to decompress file from body", {{"error", ddt.error()}});
      return errors::Wrap(ErrBadFileContent, errors::New("unable to process file content"));
    }
    logging::Warning("Failed xml decode of file content", {{"error", ddt.error()}});
    return errors::Wrap(ErrBadFileContent, errors::New("unable to process xml content"));
  }
  if (ddt->SchemaVersion != "00.02") {
    logging::Warning("Unsupported schema version " + ddt->SchemaVersion);
    return errors::Wrap(ErrBadFileContent,
                        errors::New("unsupported schema version " + ddt->SchemaVersion));
  }
  switch (eventChannel_->Send(PriorityAlarmMessage{std::move(ddt).value()}, stop_)) {
    case async::QueueStatus::kOk:
      return {};
    default:
      return ErrServiceStopping;
  }
}

std::shared_ptr<AlarmService> NewAlarmService(std::shared_ptr<AlarmQueue> queue,
                                              async::StopSignal stop, UploadLimits limits) {
  return std::make_shared<AlarmService>(std::move(queue), std::move(stop), limits);
}

}  // namespace dpx::alarms
