/*
 * Saves the title's image bindings into a state and brings them back when one is loaded. Saving
 * writes the records GuestExecution gives; loading reads them, checks them for form, against what
 * the title publishes and against the registered overrides, and then only stages them. The live
 * bindings change in restored(), which must follow a successful load and uses up the staged
 * records. Saving and loading are both refused while the catalog has an active image the title has
 * not bound.
 */
#include "game/execution/image_identity_state.h"

#include <cstdlib>
#include <span>

#include "brisel/log.h"
#include "game/boot/module_images.h"
#include "game/runtime/runtime.h"
#include "runtime/psx/machine/core/core.h"

namespace jostleton::runtime {
namespace {

constexpr std::string_view kModuleChannel = "jostleton-module";
// Caps on counts read from a state, tested before they drive a loop or a read.
constexpr std::uint32_t kMaxRecords = 16;
constexpr std::uint32_t kMaxRanges = 64;
constexpr std::uint32_t kMaxName = 64;
// One past the last GuestImage value, dat28382 = 7; a new image needs it raised, or its records
// are refused on load.
constexpr std::uint32_t kImageCount = 8;
constexpr std::uint32_t kIdentityPhysical = 0x1FFFFFFF;

constexpr char kNotOurs[] = "an active image residency is not one of this title's bindings, so ";

// The name and published range the title gives a logical image, and for a module the digest
// prefix it authenticates the module by (the resident executable's is that of the file admitted).
struct Publication {
  std::string_view name;
  GuestAddressRange range;
  std::optional<std::uint64_t> digestPrefix;
};

std::optional<Publication> publicationOf(const TitleData& data, GuestImage image) {
  if (image == GuestImage::resident) return Publication{"jostleton-usa-resident-code", kResidentCode, std::nullopt};
  auto fromSpec = [](const AuthenticatedModuleSpec& spec) {
    // A spec loaded at 0x80100000 with 0x8000 bytes gives the physical range 0x100000..0x108000,
    // the form that records hold.
    const std::uint32_t load = spec.loadAddress & kIdentityPhysical;
    return Publication{spec.label, {load, load + static_cast<std::uint32_t>(spec.bytes)},
                       expectedDigestPrefix(spec)};
  };
  if (data.boot.image == image) return fromSpec(data.boot);
  if (data.menu.image == image) return fromSpec(data.menu);
  for (const AuthenticatedModuleSpec& spec : data.nested) {
    if (spec.image == image) return fromSpec(spec);
  }
  return std::nullopt;
}

// The width counts digits without the prefix: hex(0x1F000, 6) gives 0x01F000.
std::string hex(std::uint64_t value, int width) { return fmt::format("0x{:0{}X}", value, width); }

// Records that fit the title: each image's own name and published range, no two records holding
// the same bytes, and the resident executable this run admitted.
bool fitsTitle(const GuestExecution& execution, const std::vector<BoundImageRecord>& records, std::string& error) {
  const TitleData& data = titleData(execution.machine());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const BoundImageRecord& record = records[i];
    const std::optional<Publication> expected = publicationOf(data, record.image);
    if (!expected || expected->name != record.name || expected->range.begin != record.published.begin ||
        expected->range.end != record.published.end) {
      error = "image '" + record.name + "' over " + hex(record.published.begin, 6) + ".." +
              hex(record.published.end, 6) + " is not what this title publishes as its " +
              std::string(imageName(record.image)) + " image";
      return false;
    }
    // The module's bytes are not hashed again (the title keeps data words inside its modules), but
    // the record must name the digest the title authenticated them by.
    if (expected->digestPrefix && *expected->digestPrefix != record.digestPrefix) {
      error = "image '" + record.name + "' names the digest " + hex(record.digestPrefix, 16) + ", not the " +
              hex(*expected->digestPrefix, 16) + " this title authenticates its " +
              std::string(imageName(record.image)) + " image by";
      return false;
    }
    // Each pair is compared once. Surviving ranges are used and not published ones, because
    // overlays share a load address: two may be published over the same bytes as long as the parts
    // still held are disjoint.
    for (std::size_t j = 0; j < i; ++j) {
      for (const GuestAddressRange a : records[j].residency) {
        for (const GuestAddressRange b : record.residency) {
          if (a.begin < b.end && b.begin < a.end) {
            error = "images '" + records[j].name + "' and '" + record.name + "' carry overlapping surviving ranges";
            return false;
          }
        }
      }
    }
  }
  // The bindings are still those from before the restore, so the resident one names the executable
  // this run admitted. Without a resident binding there is nothing to compare and the records
  // pass.
  for (const GuestExecution::Binding& binding : execution.bindings()) {
    if (binding.image != GuestImage::resident) continue;
    const std::optional<psx::cpu::ImageDescription> admitted =
        execution.machine().imageCatalog().describe(binding.identity);
    for (const BoundImageRecord& record : records) {
      if (record.image == GuestImage::resident && admitted && admitted->digestPrefix != record.digestPrefix) {
        error = "the resident executable's digest " + hex(record.digestPrefix, 16) +
                " is not that of the executable this run admitted (" + hex(admitted->digestPrefix, 16) + ")";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// readBoundImages takes the fields in this same order, with numbers as 32-bit words except for the
// 64-bit digest prefix. The name goes out by length, without a terminator.
void writeBoundImages(psx::platform::BlobWriter& out, const std::vector<BoundImageRecord>& records) {
  out.u32(static_cast<std::uint32_t>(records.size()));
  for (const BoundImageRecord& record : records) {
    out.u32(static_cast<std::uint32_t>(record.image));
    out.u32(static_cast<std::uint32_t>(record.name.size()));
    out.raw({reinterpret_cast<const std::uint8_t*>(record.name.data()), record.name.size()});
    out.u64(record.digestPrefix);
    out.u32(record.published.begin);
    out.u32(record.published.end);
    out.u32(static_cast<std::uint32_t>(record.residency.size()));
    for (const GuestAddressRange range : record.residency) {
      out.u32(range.begin);
      out.u32(range.end);
    }
  }
}

std::optional<std::vector<BoundImageRecord>> readBoundImages(psx::platform::BlobReader& in, std::string& error) {
  const std::uint32_t count = in.u32();
  if (!in.ok || count == 0 || count > kMaxRecords) {
    error = "the image-identity section names " + std::to_string(count) + " images";
    return std::nullopt;
  }
  std::vector<BoundImageRecord> records;
  bool resident = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    BoundImageRecord record;
    const std::uint32_t image = in.u32();
    const std::uint32_t nameLength = in.u32();
    // An oversized name is not read, so the fields after it are out of step; nothing uses them,
    // because the test below refuses the record.
    if (in.ok && nameLength <= kMaxName) {
      const std::span<const std::uint8_t> name = in.view(nameLength);
      record.name.assign(name.begin(), name.end());
    }
    record.digestPrefix = in.u64();
    // Braces evaluate left to right, so begin is read before end, as written.
    record.published = {in.u32(), in.u32()};
    const std::uint32_t ranges = in.u32();
    if (!in.ok || ranges > kMaxRanges || nameLength > kMaxName) {
      error = "the image-identity section is truncated or oversized at record " + std::to_string(i);
      return std::nullopt;
    }
    if (image >= kImageCount) {
      error = "the image-identity section names logical image " + std::to_string(image) + ", which this title lacks";
      return std::nullopt;
    }
    record.image = static_cast<GuestImage>(image);
    // A read past the end shows in in.ok, which is tested once after the loop; the cap of 64
    // bounds the turns until then.
    for (std::uint32_t r = 0; r < ranges; ++r) record.residency.push_back({in.u32(), in.u32()});
    if (!in.ok) {
      error = "the image-identity section is truncated in record " + std::to_string(i);
      return std::nullopt;
    }
    if (std::optional<std::string> fault = recordFault(record)) {
      error = std::move(*fault);
      return std::nullopt;
    }
    // Binding the same image a second time replaces its first binding, so a duplicate would
    // silently lose a record on restore.
    for (const BoundImageRecord& earlier : records) {
      if (earlier.image == record.image) {
        error = "the image-identity section binds image '" + record.name + "' twice";
        return std::nullopt;
      }
    }
    resident = resident || record.image == GuestImage::resident;
    records.push_back(std::move(record));
  }
  if (!resident) {
    error = "the image-identity section carries no resident executable";
    return std::nullopt;
  }
  return records;
}

bool ImageIdentityState::save(psx::platform::BlobWriter& out, std::string& error) {
  if (!execution->ownsEveryActiveResidency()) {
    error = std::string(kNotOurs) + "the image identity is not the title's to record";
    return false;
  }
  writeBoundImages(out, execution->boundImages());
  return true;
}

bool ImageIdentityState::load(psx::platform::BlobReader& in, std::string& error) {
  // Cleared first, so a refused load leaves no records from an earlier one for restored() to pick
  // up.
  records.reset();
  if (!execution->ownsEveryActiveResidency()) {
    error = std::string(kNotOurs) + "restoring the title's would leave it describing bytes the state replaces";
    return false;
  }
  std::optional<std::vector<BoundImageRecord>> read = readBoundImages(in, error);
  // The order matters: the later checks dereference what the read returned, and the first failure
  // leaves its reason in error.
  if (!read || !fitsTitle(*execution, *read, error) || !execution->canRestore(*read, error)) return false;
  records = std::move(read);
  return true;
}

void ImageIdentityState::restored(Core&) {
  if (!records) {
    brisel::error(kModuleChannel, "a state was restored without the image identities its load staged");
    std::abort();
  }
  // Moved out and reset, so one load serves one restore and a second call without a new load ends
  // the process.
  const std::vector<BoundImageRecord> staged = std::move(*records);
  records.reset();
  execution->restoreBoundImages(staged);
  for (const BoundImageRecord& record : staged) {
    brisel::info(kModuleChannel, "restored {} identity over {} surviving range(s) of 0x{:06X}..0x{:06X}", record.name,
                 record.residency.size(), record.published.begin, record.published.end);
  }
}

}  // namespace jostleton::runtime
