/*
 * Takes an uploaded alarm file from its name and bytes to a decoded document on the alarm queue.
 * SendAlarmMessage checks the name, reserves memory from a DocumentBudget, inflates and parses the
 * file in one streaming pass, then corrects the reservation to the document's Footprint and queues
 * both together. The reservation travels with the message, so a document counts against the budget
 * until its last holder lets go. Concurrent uploads share the budget's state under a mutex, and
 * their waits end at a deadline or at the stop signal.
 */
#include "internal/alarms/service.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "pkg/logging/logger.h"

namespace dpx::alarms {

const errors::Error ErrBadFileContent = errors::New("bad file");
const errors::Error ErrServiceStopping = errors::New("service is shutting down");
const errors::Error ErrBusy = errors::New("no room for the upload, try again later");
const errors::Error ErrNotGzip = errors::New("not a gzip stream");
const errors::Error ErrBadDocument = errors::New("compressed document unreadable");

namespace {

// Compared with the lowercased name, so these must stay lowercase; PAM559_1.GZ passes.
constexpr std::string_view kNamePrefix = "pam559_";
constexpr std::string_view kNameSuffix = ".gz";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Owns a zlib inflate state and frees it on each return path of the decoder. It cannot be copied,
// since two copies would end the same state twice.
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

// The size glibc's allocator gives to a request of n bytes: its 8-byte
// header, rounded up to 16, at least 32.
std::size_t Chunk(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

// Counts the capacity, since that is what was allocated, plus one byte for the terminator: a
// capacity of 30 asks for 31 bytes and takes a chunk of 48.
std::size_t Heap(const std::string& s) {
  // Texts up to 15 characters live inside the string itself.
  return s.capacity() > 15 ? Chunk(s.capacity() + 1) : 0;
}

// The array is counted by capacity, unused slots included, and already holds the elements' own
// sizes; the callback adds only what an element keeps elsewhere on the heap.
template <typename T, typename F>
std::size_t Heap(const std::vector<T>& v, F element) {
  std::size_t n = v.capacity() > 0 ? Chunk(v.capacity() * sizeof(T)) : 0;
  for (const T& e : v) n += element(e);
  return n;
}

std::size_t Heap(const Data& d) {
  return Heap(d.Id) + Heap(d.Preval) + Heap(d.Val) + Heap(d.Postval);
}

std::size_t Heap(const Envd& e) {
  return Heap(e.Id) + Heap(e.Ver) + Heap(e.Data, [](const Data& d) { return Heap(d); });
}

std::size_t Heap(const std::vector<Envd>& v) {
  return Heap(v, [](const Envd& e) { return Heap(e); });
}

std::size_t Heap(const Evt& e) {
  return Heap(e.Id) + Heap(e.Lv) + Heap(e.Tp) + Heap(e.Veh) + Heap(e.St) + Heap(e.Gts) +
         Heap(e.Ets) + Heap(e.Desc) + Heap(e.Nb) + Heap(e.Envd) + Heap(e.Dts);
}

std::size_t Heap(const Status& st) {
  return Heap(st.Id) + Heap(st.Lv) + Heap(st.Tp) + Heap(st.Veh) + Heap(st.St) + Heap(st.Fts) +
         Heap(st.Nb) + Heap(st.Envd);
}

std::size_t Heap(const Header& h) {
  std::size_t n = 0;
  for (const std::string* s :
       {&h.Operator, &h.DType, &h.DId, &h.Veh, &h.CTs, &h.Counter, &h.DiagVer, &h.OSt,
        &h.ReleaseType, &h.RTs, &h.Guid, &h.OperationalNb, &h.Mileage}) {
    n += Heap(*s);
  }
  return n + Heap(h.DUnits, [](const DUnit& d) {
           return Heap(d.DPos) + Heap(d.MyDPos) +
                  Heap(d.Vehicle, [](const Vehicle& v) { return Heap(v.Id); });
         });
}

}  // namespace

// Starts from the size of the whole queue message, which covers the fields stored inline, and adds
// the heap blocks behind them. It must follow the document types: a new text or list field left
// out here would be held without being counted.
std::size_t Footprint(const DiagnosticDataTransmission& ddt) {
  return sizeof(PriorityAlarmMessage) + Heap(ddt.SchemaVersion) + Heap(ddt.Id) + Heap(ddt.Header) +
         Heap(ddt.History.Cnt) + Heap(ddt.History.Fts) + Heap(ddt.History.Lts) +
         Heap(ddt.History.Evt, [](const Evt& e) { return Heap(e); }) +
         Heap(ddt.StatusInfo.Status, [](const Status& st) { return Heap(st); });
}

// Held by shared_ptr from the budget and from its reservations, so a reservation can still give
// its bytes back after the budget object is gone. used stays at or below capacity and changes only
// under mu.
struct DocumentBudget::Reservation::State {
  const std::size_t capacity;
  mutable std::mutex mu;
  std::condition_variable_any room;
  std::size_t used = 0;

  explicit State(std::size_t bytes) : capacity(bytes) {}

  // Takes the bytes in full or not at all, waiting for room until the deadline or the stop. Room
  // that is already free is granted even if the deadline has passed.
  bool Take(std::size_t bytes, std::chrono::steady_clock::time_point deadline,
            const async::StopSignal& stop) {
    std::unique_lock lock(mu);
    // More than the whole budget can never come free, so refuse at once rather than wait out the
    // deadline.
    if (bytes > capacity) return false;
    if (!room.wait_until(lock, stop.Token(), deadline, [&] { return capacity - used >= bytes; })) {
      return false;
    }
    used += bytes;
    return true;
  }
  void Give(std::size_t bytes) {
    if (bytes == 0) return;
    {
      std::lock_guard lock(mu);
      used -= std::min(bytes, used);
    }
    // Wakes all waiters, as they may want different amounts: the one notify_one picked might still
    // lack room while another would fit.
    room.notify_all();
  }
};

DocumentBudget::Reservation::Reservation(std::shared_ptr<State> state, std::size_t bytes)
    : state_(std::move(state)), bytes_(bytes) {}

DocumentBudget::Reservation::Reservation(Reservation&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

DocumentBudget::Reservation& DocumentBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // What this held goes back first; otherwise the overwritten amount would stay counted for
    // good.
    if (state_) state_->Give(bytes_);
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

DocumentBudget::Reservation::~Reservation() {
  if (state_) state_->Give(bytes_);
}

// Only the difference moves: from 100 bytes, Resize(40) returns 60 and Resize(130) waits for 30
// more. On failure the old amount stays reserved. A moved-from reservation refuses.
bool DocumentBudget::Reservation::Resize(std::size_t bytes,
                                         std::chrono::steady_clock::time_point deadline,
                                         const async::StopSignal& stop) {
  if (!state_) return false;
  if (bytes <= bytes_) {
    state_->Give(bytes_ - bytes);
  } else if (!state_->Take(bytes - bytes_, deadline, stop)) {
    return false;
  }
  bytes_ = bytes;
  return true;
}

DocumentBudget::DocumentBudget(std::size_t bytes)
    : state_(std::make_shared<Reservation::State>(bytes)) {}

std::optional<DocumentBudget::Reservation> DocumentBudget::Reserve(
    std::size_t bytes, std::chrono::steady_clock::time_point deadline,
    const async::StopSignal& stop) {
  if (!state_->Take(bytes, deadline, stop)) return std::nullopt;
  return Reservation(state_, bytes);
}

std::size_t DocumentBudget::InUse() const {
  std::lock_guard lock(state_->mu);
  return state_->used;
}

std::size_t DocumentBudget::Capacity() const { return state_->capacity; }

// Inflates in blocks of 16 KiB and feeds each to the XML decoder at once, so the decompressed text
// is never held here as a whole. Reading stops at the end of the document or of the input,
// whichever comes first.
errors::Result<DiagnosticDataTransmission> DecodeCompressed(std::string_view file,
                                                            const UploadLimits& limits) {
  Inflater z;
  if (!z.ok()) return errors::Wrap(ErrBadDocument, errors::New("cannot start decompression"));
  gz_header header{};
  // zlib sets header.done to 1 once the gzip header has been read, which is how a failure below is
  // sorted into not gzip or damaged.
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
      // A file cut short makes inflate return Z_BUF_ERROR without a message, hence the fallback
      // text. An empty file ends here too, as not gzip.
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
    // The limits hold for all members together and are checked before the block reaches the
    // decoder. The ratio is a whole-number division: with a max_ratio of 100, 1009 bytes from 10
    // count as 100 and pass. At least 1 is used as divisor, so it cannot be zero.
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
      // inflateReset drops the registered header, so it is cleared and registered anew for the
      // next member.
      header = gz_header{};
      inflateGetHeader(z.get(), &header);
      continue;
    }
    if (rc == Z_BUF_ERROR && z->avail_in == 0 && produced == 0) {
      return errors::Wrap(ErrBadDocument, errors::New("unexpected end of stream"));
    }
  }
  // Also reached when the input ended before the document did, so the result has to be checked.
  auto ddt = decoder.Finish();
  if (!ddt.ok()) return errors::Wrap(ErrBadDocument, ddt.error());
  return ddt;
}

AlarmService::AlarmService(std::shared_ptr<AlarmQueue> queue, async::StopSignal stop,
                           UploadLimits limits, std::shared_ptr<DocumentBudget> budget)
    : event_channel_(std::move(queue)),
      stop_(std::move(stop)),
      limits_(limits),
      budget_(budget ? std::move(budget) : std::make_shared<DocumentBudget>(kDocumentBudgetBytes)) {
}

errors::Error AlarmService::SendAlarmMessage(std::string_view file, const FileHeader& header) {
  const std::string name = Lower(header.Filename);
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) {
    return errors::Compose(fmt::format("{}: unexpected filename, {} doesn't match pam559_*.gz",
                                       ErrBadFileContent.Message(), name),
                           {ErrBadFileContent});
  }
  // One point in time for all three waits below: with a max_wait of 5 s, 3 s spent in Reserve
  // leave 2 s for Resize and the queue.
  const auto deadline = std::chrono::steady_clock::now() + limits_.max_wait;
  // A failed budget wait does not say whether the stop or the deadline ended it, so the stop is
  // asked here to choose the answer.
  auto busy = [&](std::string_view what) {
    if (stop_.IsStopped()) return ErrServiceStopping;
    busy_warnings_.Warning("Upload refused for want of room",
                           {{"error", errors::New(std::string(what))}});
    return ErrBusy;
  };
  auto reservation = budget_->Reserve(limits_.decode_reserve_bytes, deadline, stop_);
  if (!reservation) return busy("memory budget of decoded documents exhausted");
  auto ddt = DecodeCompressed(file, limits_);
  if (!ddt.ok()) {
    if (ddt.error().Is(ErrNotGzip)) {
      not_gzip_warnings_.Warning("Failed to decompress file from body", {{"error", ddt.error()}});
      return errors::Wrap(ErrBadFileContent, errors::New("unable to process file content"));
    }
    xml_warnings_.Warning("Failed xml decode of file content", {{"error", ddt.error()}});
    if (ddt.error().Is(ErrTooManyEvents)) {
      return errors::Wrap(ErrBadFileContent,
                          errors::Errorf("too many events, more than {}", limits_.xml.max_events));
    }
    return errors::Wrap(ErrBadFileContent, errors::New("unable to process xml content"));
  }
  if (ddt->SchemaVersion != "00.02") {
    schema_warnings_.Warning("Unsupported schema version " + ddt->SchemaVersion);
    return errors::Wrap(ErrBadFileContent,
                        errors::New("unsupported schema version " + ddt->SchemaVersion));
  }
  // From here on the document holds what it takes, not what decoding might.
  if (!reservation->Resize(Footprint(*ddt), deadline, stop_)) {
    return busy("memory budget of decoded documents exhausted");
  }
  // Shared ownership lets copies of the message hold one reservation; its bytes go back when the
  // last holder is destroyed.
  PriorityAlarmMessage msg{
      std::move(ddt).value(),
      std::make_shared<const DocumentBudget::Reservation>(std::move(reservation).value())};
  switch (event_channel_->SendUntil(std::move(msg), deadline, stop_)) {
    case async::QueueStatus::kOk:
      return {};
    case async::QueueStatus::kTimeout:
      return busy("alarm queue full");
    // Anything but success or a timeout, such as a closed queue, is answered as a shutdown.
    default:
      return ErrServiceStopping;
  }
}

std::shared_ptr<AlarmService> NewAlarmService(std::shared_ptr<AlarmQueue> queue,
                                              async::StopSignal stop, UploadLimits limits,
                                              std::shared_ptr<DocumentBudget> budget) {
  // A null budget passes through to the constructor, which then makes one of kDocumentBudgetBytes
  // for this service alone.
  return std::make_shared<AlarmService>(std::move(queue), std::move(stop), limits,
                                        std::move(budget));
}

}  // namespace dpx::alarms
