/*
 * Decides, frame by frame, which fault the emulated line is to suffer; carrying it out is left to
 * the caller. Faults_Arm parses a text into a list of scripted faults, and Faults_SetRandom seeds
 * a generator and sorts the permitted kinds by direction. Faults_Next is to be called once for
 * each frame, because every call advances the counters of the matching scripted faults and, with a
 * random rate set, the generator. A scripted fault takes precedence over a random one.
 */
#include "EmuFaults.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zkr::emu {

namespace {

struct ScriptedFault {
  Fault fault;
  FaultTarget target;
  int code = -1;   // -1: any command
  long first = 1;  // 1-based number of the first frame hit
  long count = 1;  // frames hit from there on; -1: all
  long seen = 0;   // frames of the target seen since arming
};

std::vector<ScriptedFault> scripted;
double randomRate = 0;
unsigned long long randomState = 0;
std::vector<Fault> randomOut, randomIn;
// A running total: Faults_Clear does not reset it.
long injected = 0;

// Read both ways: Faults_Arm looks up a target by name, FaultTargetName a name by target.
const struct {
  const char* name;
  FaultTarget target;
} targets[] = {
    {"request", FaultTarget::Request},
    {"data", FaultTarget::Data},
    {"eof", FaultTarget::Eof},
    {"status", FaultTarget::Status},
    {"status-eof", FaultTarget::StatusEof},
    {"in-request", FaultTarget::InRequest},
    {"in-data", FaultTarget::InData},
    {"in-eof", FaultTarget::InEof},
    {"in-answer", FaultTarget::InAnswer},
};

bool Incoming(FaultTarget t) {
  return t == FaultTarget::InRequest || t == FaultTarget::InData ||
         t == FaultTarget::InEof || t == FaultTarget::InAnswer;
}

// Outgoing frames take every kind but Lost; incoming ones Lost, Corrupt and
// Restart (the register restarts while the frame comes in).
bool KindFits(FaultKind kind, bool incoming) {
  if (incoming)
    return kind == FaultKind::Lost || kind == FaultKind::Corrupt ||
           kind == FaultKind::Restart;
  return kind != FaultKind::Lost && kind != FaultKind::None;
}

// Accepts decimal numbers from 1 up; an empty text, 0, a negative number or trailing characters
// fail. The value may be overwritten even then.
bool ParseLong(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = strtol(text.c_str(), &end, 10);
  return *end == '\0' && value >= 1;
}

bool ParseKind(const std::string& text, Fault& fault) {
  static const struct {
    const char* name;
    FaultKind kind;
  } kinds[] = {{"silence", FaultKind::Silence},
               {"corrupt", FaultKind::Corrupt},
               {"cut", FaultKind::Cut},
               {"nak", FaultKind::Nak},
               {"bsy", FaultKind::Bsy},
               {"stale", FaultKind::Stale},
               {"lost", FaultKind::Lost},
               {"dup", FaultKind::Dup},
               {"noise", FaultKind::Noise},
               {"restart", FaultKind::Restart},
               {"dup-held", FaultKind::DupHeld},
               {"noise-held", FaultKind::NoiseHeld},
               {"zero", FaultKind::Zero},
               {"old-seq", FaultKind::OldSeq},
               {"restart-prev", FaultKind::RestartPrev},
               {"drop", FaultKind::Drop},
               {"insert", FaultKind::Insert},
               {"baud", FaultKind::Baud}};
  // Kinds with a number: delay=MS, late=MS and dead=MS need it; split, dup,
  // bsy and cut may have it.
  static const struct {
    const char* prefix;
    FaultKind kind;
  } timed[] = {{"delay=", FaultKind::Delay}, {"late=", FaultKind::Late},
               {"split=", FaultKind::Split}, {"dup=", FaultKind::Dup},
               {"bsy=", FaultKind::Bsy},     {"dead=", FaultKind::Dead},
               {"cut=", FaultKind::Cut}};
  // Tried before the plain names: "dup=50" is caught here, while a bare "dup" matches no prefix
  // and is found in the table below. A bare "delay", "late" or "dead" is in neither and fails.
  for (const auto& t : timed) {
    const size_t n = strlen(t.prefix);
    if (text.compare(0, n, t.prefix) != 0) continue;
    long ms;
    // The upper limit also keeps the cast to int exact. The fault is changed only after the number
    // has passed.
    if (!ParseLong(text.substr(n), ms) || ms > 600000) return false;
    fault.kind = t.kind;
    fault.delayMs = int(ms);
    return true;
  }
  if (text == "split") {
    fault.kind = FaultKind::Split;
    fault.delayMs = defaultSplitGapMs;
    return true;
  }
  for (const auto& k : kinds) {
    if (text == k.name) {
      fault.kind = k.kind;
      return true;
    }
  }
  return false;
}

// splitmix64: small, fast, and the same sequence everywhere for a seed.
unsigned long long NextRandom() {
  // The step is added before the mixing, so a seed of 0 works like any other.
  unsigned long long z = (randomState += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, so the result runs from 0 to just
// below 1. A rate of 1 therefore hits every frame, and a rate of 0 none.
double NextUnit() { return double(NextRandom() >> 11) / double(1ULL << 53); }

}  // namespace

// Reads KIND@TARGET[/CODE]:N, where N may end in + or *COUNT. "corrupt@data/1A:3*2" corrupts the
// third and fourth data frames with code 0x1A; "lost@in-data:2+" loses every incoming data frame
// from the second on.
bool Faults_Arm(const std::string& spec, std::string& error) {
  // Set in advance so that each early return carries the message; cleared on success.
  error = "bad fault '" + spec + "'";
  size_t at = spec.find('@'), colon = spec.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at) return false;
  ScriptedFault f;
  if (!ParseKind(spec.substr(0, at), f.fault)) return false;
  std::string target = spec.substr(at + 1, colon - at - 1);
  size_t slash = target.find('/');
  if (slash != std::string::npos) {
    std::string code = target.substr(slash + 1);
    char* end = nullptr;
    long c = strtol(code.c_str(), &end, 16);
    // At most two hexadecimal digits, since the code is compared with a BYTE.
    if (code.empty() || code.size() > 2 || *end != '\0') return false;
    f.code = int(c);
    target = target.substr(0, slash);
  }
  bool found = false;
  for (const auto& t : targets) {
    if (target == t.name) {
      f.target = t.target;
      found = true;
    }
  }
  // A kind that cannot happen in the target's direction is refused: "lost@data" fails,
  // "lost@in-data" passes.
  if (!found || !KindFits(f.fault.kind, Incoming(f.target))) return false;
  std::string n = spec.substr(colon + 1);
  if (!n.empty() && n.back() == '+') {
    f.count = -1;
    n.pop_back();
  } else if (n.find('*') != std::string::npos) {
    size_t star = n.find('*');
    if (!ParseLong(n.substr(star + 1), f.count)) return false;
    n = n.substr(0, star);
  }
  if (!ParseLong(n, f.first)) return false;
  scripted.push_back(f);
  error.clear();
  return true;
}

bool Faults_SetRandom(double rate, unsigned long long seed, const std::string& kinds,
                      std::string& error) {
  randomRate = rate;
  randomState = seed;
  randomOut.clear();
  randomIn.clear();
  std::string list = kinds.empty() ? "silence,corrupt,cut,lost" : kinds;
  size_t start = 0;
  // The <= lets a trailing comma yield an empty last name, which ParseKind refuses. After a proper
  // last name start is size + 1 and the loop ends.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    Fault f;
    std::string name = list.substr(start, comma - start);
    if (!ParseKind(name, f)) {
      error = "bad fault kind '" + name + "'";
      return false;
    }
    // A kind may enter both lists: of the defaults, corrupt fits both directions, silence and cut
    // only outgoing frames, lost only incoming ones. A name given twice is drawn twice as often.
    if (KindFits(f.kind, false)) randomOut.push_back(f);
    if (KindFits(f.kind, true)) randomIn.push_back(f);
    start = comma + 1;
  }
  return true;
}

// A rate of 0 is enough to stop random faults; the lists of kinds may stay.
void Faults_Clear() {
  scripted.clear();
  randomRate = 0;
}

Fault Faults_Next(FaultTarget target, BYTE code) {
  Fault chosen;
  for (ScriptedFault& f : scripted) {
    if (f.target != target || (f.code >= 0 && f.code != code)) continue;
    // Counted even when an earlier entry has already been chosen, so each scripted fault keeps its
    // own numbering of the frames. If several hit the same frame, the one armed first wins.
    long n = ++f.seen;
    bool hit = n >= f.first && (f.count < 0 || n < f.first + f.count);
    if (hit && chosen.kind == FaultKind::None) chosen = f.fault;
  }
  if (randomRate > 0) {
    const std::vector<Fault>& kinds = Incoming(target) ? randomIn : randomOut;
    // Both numbers are drawn before it is known whether they are needed. Each frame thus uses two
    // steps of the sequence, and a scripted fault does not shift the random faults on later
    // frames.
    double draw = NextUnit();
    unsigned long long pick = NextRandom();
    if (chosen.kind == FaultKind::None && !kinds.empty() && draw < randomRate)
      chosen = kinds[pick % kinds.size()];
  }
  if (chosen.kind != FaultKind::None) ++injected;
  return chosen;
}

long Faults_Injected() { return injected; }

const char* FaultTargetName(FaultTarget target) {
  for (const auto& t : targets)
    if (t.target == target) return t.name;
  return "?";
}

// These names must match the ones in ParseKind, so that a reported kind can be armed again.
// Without a default label, compilers can warn when a new kind is missing here.
const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::None:
      return "none";
    case FaultKind::Silence:
      return "silence";
    case FaultKind::Corrupt:
      return "corrupt";
    case FaultKind::Cut:
      return "cut";
    case FaultKind::Nak:
      return "nak";
    case FaultKind::Bsy:
      return "bsy";
    case FaultKind::Delay:
      return "delay";
    case FaultKind::Stale:
      return "stale";
    case FaultKind::Lost:
      return "lost";
    case FaultKind::Dup:
      return "dup";
    case FaultKind::Split:
      return "split";
    case FaultKind::Late:
      return "late";
    case FaultKind::Noise:
      return "noise";
    case FaultKind::Restart:
      return "restart";
    case FaultKind::DupHeld:
      return "dup-held";
    case FaultKind::NoiseHeld:
      return "noise-held";
    case FaultKind::Zero:
      return "zero";
    case FaultKind::OldSeq:
      return "old-seq";
    case FaultKind::RestartPrev:
      return "restart-prev";
    case FaultKind::Dead:
      return "dead";
    case FaultKind::Drop:
      return "drop";
    case FaultKind::Insert:
      return "insert";
    case FaultKind::Baud:
      return "baud";
  }
  return "?";
}

// Writes the kind as ParseKind reads it. Dup with delayMs 0 gives "dup" and with 50 "dup=50"; a
// fault armed as plain "split" comes back with its default gap spelled out.
std::string FaultSpecKind(const Fault& fault) {
  std::string name = FaultKindName(fault.kind);
  const bool always = fault.kind == FaultKind::Delay || fault.kind == FaultKind::Late ||
                      fault.kind == FaultKind::Split || fault.kind == FaultKind::Dead;
  const bool some = fault.kind == FaultKind::Dup || fault.kind == FaultKind::Bsy ||
                    fault.kind == FaultKind::Cut;
  if (always || (some && fault.delayMs > 0)) name += "=" + std::to_string(fault.delayMs);
  return name;
}

}  // namespace zkr::emu
