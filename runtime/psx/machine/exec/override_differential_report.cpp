// The override differential's JSON report and end-of-run summary. The report is rewritten when
// the differential is armed, whenever a key's verdict changes and at the end, so a run that stops
// abnormally leaves its last version, marked incomplete.

#include <string>
#include <vector>

#include "brisel/log.h"
#include "brisel/text.h"
#include "runtime/psx/machine/exec/override_differential.h"
#include "runtime/psx/machine/platform/fs.h"

namespace psx::cpu {

namespace {

// The journal's own per-call limit under a local name, so the report and the failure texts quote
// the number that the journal enforces.
constexpr std::uint64_t kEffectsBound = kMaxSideEffectsPerCall;

std::string jsonQuoted(std::string_view text) { return brisel::text::json_quote(text); }
// JSON has no hexadecimal numbers, so addresses go out as quoted strings; 0x1F801070 becomes
// "0x1F801070" with eight digits and leading zeros kept.
std::string address(std::uint32_t value) { return jsonQuoted(fmt::format("0x{:08X}", value)); }

// "[", the elements on their own lines indented by four, then "]" (an empty array reads []).
std::string array(const std::vector<std::string>& elements) {
  // Elements must already be finished JSON, since they are joined unescaped. The fixed indents
  // suit an array that is a direct member of the report's top-level object.
  std::string text = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) text += (i == 0 ? "\n    " : ",\n    ") + elements[i];
  if (!elements.empty()) text += "\n  ";
  return text + "]";
}

// Only the member names are quoted here. Values go in verbatim, so a caller passes text through
// jsonQuoted and counts through number, and writes null, true or false bare. Members keep the
// order of the list.
std::string object(const std::vector<std::pair<std::string_view, std::string>>& members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != 0) text += ", ";
    text += jsonQuoted(members[i].first) + ": " + members[i].second;
  }
  return text + "}";
}

std::string number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

// Three passes build the list: selectors that yielded no judgement, keys with mismatches, and keys
// that hit the journal bound. It is worked out from the current statistics on each call, so a
// report written mid-run can list a selector as failed that a later one no longer does.
std::vector<std::string> OverrideDifferential::failures() const {
  std::vector<std::string> list;
  for (const DifferentialSelector& selector : configuration.selectors) {
    const std::uint64_t sampled = sampledFor(selector);
    if (sampled == 0) {
      list.push_back(fmt::format("selector '{}' sampled 0 calls ({} installed override(s) matched it and were called)",
                                 selector.text, keysMatched(selector)));
      // A selector without samples also has no judged key, so falling through could report it a
      // second time as wholly incomparable.
      continue;
    }
    // One match or mismatch on any key the selector covers is enough. With 5 sampled calls, 5
    // incomparable ones are a failure, while 4 incomparable and 1 match are not.
    bool judged = false;
    for (const DifferentialKeyStats& stats : keyStats) {
      if (matches(selector, stats) && stats.matches + stats.mismatches > 0) judged = true;
    }
    if (!judged) {
      list.push_back(fmt::format("selector '{}' sampled {} call(s) and every one was incomparable", selector.text,
                                 sampled));
    }
  }
  // A single mismatch fails the key, however many calls matched. This pass goes by key and not by
  // selector, so a key covered by two selectors is listed once.
  for (const DifferentialKeyStats& stats : keyStats) {
    if (stats.mismatches == 0) continue;
    list.push_back(fmt::format("{} @0x{:08X}: {} of {} sampled call(s) mismatched", stats.name, stats.key.address,
                               stats.mismatches, stats.sampled));
  }
  for (const DifferentialKeyStats& stats : keyStats) {
    if (stats.boundFaults == 0) continue;
    list.push_back(fmt::format("{} @0x{:08X}: {} of {} sampled call(s) reached the {}-effect per-call journal bound; "
                               "first at call {}: {}",
                               stats.name, stats.key.address, stats.boundFaults, stats.sampled, kEffectsBound,
                               stats.firstMismatchCall.value_or(0),
                               stats.firstBoundViolation ? stats.firstBoundViolation->describe()
                                                         : std::string("violation not retained")));
  }
  return list;
}

// The nested parts are serialized into strings first and joined in a fixed order at the end.
// Absent details are written as null and not left out, so each key object has the same members.
std::string OverrideDifferential::reportJson(bool complete) const {
  std::vector<std::string> selectors;
  for (const DifferentialSelector& selector : configuration.selectors) {
    // A selector that is not an address gets a bare null here, so its unused address field is not
    // mistaken for a real one.
    selectors.push_back(object({{"selector", jsonQuoted(selector.text)},
                                {"address", selector.isAddress ? address(selector.address) : "null"},
                                {"keys_matched", number(keysMatched(selector))},
                                {"sampled", number(sampledFor(selector))}}));
  }
  std::vector<std::string> keys;
  for (const DifferentialKeyStats& stats : keyStats) {
    // Built by hand because object takes string views for names and a prepared list. The size test
    // means "something follows the opening brace", so the first reason gets no comma: two reasons
    // a and b give {"a": 2, "b": 1}, in the map's sorted order.
    std::string reasons = "{";
    for (const auto& [reason, count] : stats.incomparableReasons) {
      if (reasons.size() > 1) reasons += ", ";
      reasons += jsonQuoted(reason) + ": " + number(count);
    }
    reasons += "}";
    const std::uint64_t call = stats.firstMismatchCall.value_or(0);
    // Stays a bare null unless a violation was retained for this key.
    std::string bound = "null";
    if (stats.firstBoundViolation) {
      const JournalBoundViolation& v = *stats.firstBoundViolation;
      bound = object({{"call", number(call)},
                      {"path", jsonQuoted(sideEffectPathName(v.mode))},
                      {"bound", number(kEffectsBound)},
                      {"effects_journaled", number(v.journaledCount)},
                      {"effects_refused", number(v.refusedCount)},
                      {"stopped_call", v.stopped ? "true" : "false"},
                      {"offending", jsonQuoted(describeSideEffect(v.effect))}});
    }
    std::string mismatch = "null";
    // Both optionals are tested because an outcome can exist without a first difference, and the
    // block below dereferences both.
    if (stats.firstMismatch && stats.firstMismatch->first) {
      const DifferentialOutcome& m = *stats.firstMismatch;
      mismatch = object({{"call", number(call)},
                         {"what", jsonQuoted(m.first->what)},
                         {"original", jsonQuoted(m.first->original)},
                         {"native", jsonQuoted(m.first->native)},
                         {"registers_differing", number(m.registersDiffering)},
                         {"memory_ranges_differing", number(m.rangesDiffering)},
                         {"memory_bytes_differing", number(m.bytesDiffering)}});
    }
    // The last few members mix kinds: reasons, bound and mismatch are already JSON and must not be
    // quoted again.
    keys.push_back(object({{"name", jsonQuoted(stats.name)},
                           {"address", address(stats.key.address)},
                           {"image_id", number(stats.key.image.id)},
                           {"image_generation", number(stats.key.image.generation)},
                           {"calls_seen", number(stats.calls)},
                           {"sampled", number(stats.sampled)},
                           {"match", number(stats.matches)},
                           {"mismatch", number(stats.mismatches)},
                           {"incomparable", number(stats.incomparable)},
                           {"incomparable_by_reason", reasons},
                           {"dead_stack_bytes_ignored", number(stats.deadStackBytesIgnored)},
                           {"restored_ranges", number(stats.restoredRanges)},
                           {"largest_sampled_call_effects", number(stats.largestEffects)},
                           {"largest_sampled_call_number", number(stats.largestEffectsCall)},
                           {"effects_bound", number(kEffectsBound)},
                           {"journal_bound_faults", number(stats.boundFaults)},
                           {"first_journal_bound", bound},
                           {"first_mismatch", mismatch}}));
  }
  // Failure texts contain selector text and override names, so each is escaped before array joins
  // them.
  std::vector<std::string> failureTexts;
  for (const std::string& failure : failures()) failureTexts.push_back(jsonQuoted(failure));

  std::string text = "{\n";
  text += "  \"schema\": \"kestrun.override-differential/1\",\n";
  text += fmt::format("  \"complete\": {},\n", complete ? "true" : "false");
  // This is fixed text and not derived from the judging code, so it has to be edited whenever the
  // compared state changes. The registers it names are the 14 in kO32PreservedOrResultRegisters:
  // v0 and v1 are 2 and 3, s0-s7 are 16 to 23, and gp, sp, s8 and ra are 28 to 31.
  text += "  \"compared\": " +
          jsonQuoted("MIPS O32 results and callee-saved registers (v0 v1 s0-s7 gp sp s8 ra; v0 v1 not for an override "
                 "registered as NativeReturn::Void), the continuation pc, COP0 status, all 64 GTE registers, every "
                 "main-RAM and scratchpad byte outside the dead-stack window below the entry sp, and the ordered log "
                 "of device accesses and host services made through Core's memory API and guest dispatch") +
          ",\n";
  // The general registers named here number 17: at, a0-a3, t0-t9, k0 and k1. With the 14 compared
  // ones and the constant zero they account for all 32, so a register moved between the two lists
  // must be moved in both texts.
  text += "  \"not_observed\": " +
          jsonQuoted("device or host state that a native override changes by calling a device model directly instead of "
                 "through Core's memory interface, and the caller-saved registers (at a0-a3 t0-t9 k0 k1 hi lo)") +
          ",\n";
  // Doubled braces are fmt's escape for literal ones, so only the three settings are substituted.
  text += fmt::format("  \"config\": {{\"first_calls\": {}, \"every_kth\": {}, \"dead_stack_bytes\": {}}},\n",
                      configuration.firstCalls, configuration.everyKth, configuration.deadStackBytes);
  text += "  \"selectors\": " + array(selectors) + ",\n";
  text += "  \"keys\": " + array(keys) + ",\n";
  // The last member carries no trailing comma, which JSON forbids; a section added after it must
  // move the comma too.
  text += "  \"failures\": " + array(failureTexts) + "\n";
  text += "}\n";
  return text;
}

// A failed write is logged and returned as false.
bool OverrideDifferential::writeReport(bool complete) const {
  const std::string text = reportJson(complete);
  std::string error;
  // The length comes from the string, so the terminating zero is not written to the file.
  if (!Fs::writeFile(configuration.reportPath, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), error)) {
    brisel::error("override-diff", "could not write the report: {}", error);
    return false;
  }
  return true;
}

// Each called key gets two lines, the verdict counts and then the journal size, followed by the
// failures as errors and one line of totals.
void OverrideDifferential::logSummary() const {
  for (const DifferentialKeyStats& stats : keyStats) {
    std::string reasons;
    for (const auto& [reason, count] : stats.incomparableReasons) {
      // The separator depends on what has been gathered so far, giving for example "a x2; b x1".
      reasons += fmt::format("{}{} x{}", reasons.empty() ? "" : "; ", reason, count);
    }
    brisel::info("override-diff", "summary {} @0x{:08X}: {} call(s) seen, {} sampled: {} match, {} mismatch, {} "
                                  "incomparable{}{}",
                 stats.name, stats.key.address, stats.calls, stats.sampled, stats.matches, stats.mismatches,
                 stats.incomparable, reasons.empty() ? "" : " — ", reasons);
    // The largest effect count shows how close a key came to the bound. For a key with no sampled
    // calls that count is just its initial zero, so the line says it was not measured.
    brisel::info("override-diff",
                 "summary {} @0x{:08X}: largest sampled call journaled {} effect(s) (call {} of {} sampled) against "
                 "the {}-effect per-call bound; {} call(s) reached the bound{}",
                 stats.name, stats.key.address, stats.largestEffects, stats.largestEffectsCall, stats.sampled,
                 kEffectsBound, stats.boundFaults, stats.sampled == 0 ? " — NOT MEASURED, 0 call(s) were sampled" : "");
  }
  // Kept in a local so that the total below counts exactly the failures printed.
  const std::vector<std::string> failed = failures();
  for (const std::string& failure : failed) brisel::error("override-diff", "FAILED: {}", failure);
  brisel::info("override-diff", "summary: {} selector(s), {} override key(s) called, {} failure(s); report {}",
               configuration.selectors.size(), keyStats.size(), failed.size(), configuration.reportPath);
}

}  // namespace psx::cpu
