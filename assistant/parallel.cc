#include "assistant/parallel.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "assistant/batch.h"
#include "assistant/settings.h"
#include "assistant/ui.h"
#include "common/names.h"
#include "host/capture.h"
#include "host/clock.h"
#include "host/dos_fs.h"
#include "host/process.h"
#include "host/signal_guard.h"
#include "host/temp_file.h"
#include "host/terminal.h"

namespace vok::term {

namespace {

volatile sig_atomic_t g_stop = 0;

// A tester told to end gets this long before it is killed: enough to end its
// own tools, which get less.
constexpr int64_t kStopGraceMs = 5000;

void on_stop(int sig) {
  g_stop = sig;
}

std::string clock_text(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

struct Running {
  size_t index = 0;
  host::Spawned child;
  int64_t start_ms = 0;
  std::string record;  // where the tester leaves a copy of its audit record
};

// The files of SOURCEDIR in find-first order, "." and ".." and directories
// left out: a directory cannot be sorted.
bool list_files(std::vector<std::string>* names) {
  std::vector<host::DirEntry> entries;
  uint16_t err = host::dos_list(settings.SOURCEDIR + "\\*.*", host::kAttrAll, &entries);
  if (err != 0 && err != 18) return false;
  for (const host::DirEntry& e : entries) {
    if (e.attr & (host::kAttrDirectory | host::kAttrVolume)) continue;
    names->push_back(e.name);
  }
  return true;
}

}  // namespace

std::string progress_line(int done, int total, int passed, int failed, double elapsed) {
  const double rate = elapsed > 0 ? done / elapsed : 0;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%d of %d done, %d passed, %d failed, %.1f files/s, %s left", done,
                total, passed, failed, rate,
                done == 0 || rate <= 0 ? "--:--" : clock_text((total - done) / rate).c_str());
  return buf;
}

std::string csv_field(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csv_row(const FileResult& r) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", r.seconds);
  return csv_field(r.name) + "," + (r.done ? std::to_string(r.code) : "") + "," +
         csv_field(r.verdict) + "," + csv_field(r.place) + "," + (r.done ? secs : "") + "," +
         csv_field(r.signatures) + "\r\n";
}

std::string record_signatures(std::string_view record) {
  const nlohmann::json r = nlohmann::json::parse(record, nullptr, false);
  if (!r.is_object() || !r.contains("findings") || !r["findings"].is_array()) return {};
  std::vector<std::string> seen;
  for (const auto& f : r["findings"]) {
    if (!f.is_object() || !f.contains("signature") || !f["signature"].is_string()) continue;
    const std::string sig = f["signature"].get<std::string>();
    if (std::find(seen.begin(), seen.end(), sig) == seen.end()) seen.push_back(sig);
  }
  std::string out;
  for (const std::string& sig : seen) out += (out.empty() ? "" : ";") + sig;
  return out;
}

namespace {

// The batch's files: SOURCEDIR's, or this host's part of them. False (and
// what is wrong said) when nothing can be tested.
bool batch_files(const TermOptions& o, host::Console& c, std::vector<std::string>* names) {
  if (unconfigured(settings)) {
    std::fprintf(stderr,
                 "VOKTERM.EXE is not configured: run VOKTERM.EXE C where it lies (or "
                 "VOKTERM.EXE --check)\n");
    return false;
  }
  // Every file would go to FAILINGDIR untested: nothing is started or moved.
  std::string tester;
  if (host::find_program(settings.CONFIGURE, &tester) != 0) {
    std::fprintf(stderr, "VOKTERM.EXE: the tester %s cannot be run; see VOKTERM.EXE --check\n",
                 shown(settings.CONFIGURE).c_str());
    return false;
  }
  show_heading(c);
  c.writeln("Beginning operation on all files in " + shown(settings.SOURCEDIR));
  if (!list_files(names)) {
    c.writeln(shown(settings.SOURCEDIR) + " cannot be searched; nothing was tested.");
    c.finish();
    return false;
  }
  const size_t in_dir = names->size();
  if (o.shards > 1) {
    std::vector<std::string> mine;
    for (std::string& n : *names)
      if (shard_of(n, o.shards) == o.shard) mine.push_back(std::move(n));
    names->swap(mine);
  }
  c.writeln(count_line(shown(settings.SOURCEDIR), static_cast<int>(in_dir)));
  if (o.shards > 1)
    c.writeln("Part " + std::to_string(o.shard) + " of " + std::to_string(o.shards) + " takes " +
              std::to_string(names->size()) + " of them.");
  c.writeln("Testing up to " + std::to_string(o.jobs) + " at once.");
  c.flush();
  return true;
}

// Testers side by side over the files, each sorted when it ends.
class Batch {
 public:
  Batch(const TermOptions& o, host::Console& c, const std::vector<std::string>& names)
      : o_(o), c_(c), names_(names), results_(names.size()) {
    for (size_t i = 0; i < names.size(); ++i) results_[i].name = names[i];
  }

  void run() {
    show_progress(true, false);
    bool told_stop = false;
    while (next_ < names_.size() || !running_.empty()) {
      start_more();
      // The kill rule: told to end, and killed past their grace.
      if (stopping() && !told_stop) {
        told_stop = true;
        for (auto& r : running_) host::dos_stop(r->child, kStopGraceMs);
      }
      std::vector<host::Child*> children;
      for (auto& r : running_) children.push_back(&r->child.child);
      host::wait_any(children, on_terminal_ ? 200 : 1000);
      stopping();
      reap_ended();
      show_progress(false, false);
      if (stopping() && running_.empty()) break;
    }
    show_progress(true, true);
  }

  // The summary lines; 0 when every file was tested.
  int summary() {
    const double elapsed = (host::monotonic_ms() - t0_) / 1000.0;
    char line[200];
    std::snprintf(line, sizeof line,
                  "%d files tested in %.1f s (%.1f files/s): %d passed, %d failed.", done_, elapsed,
                  elapsed > 0 ? done_ / elapsed : 0.0, passed_, failed_);
    c_.writeln(line);
    if (failed_ > 0) c_.writeln("Check your VOKQUO.LOG for an explanation");
    const size_t untested = names_.size() - static_cast<size_t>(done_);
    if (untested == 0) return 0;
    c_.writeln("Interrupted: " + std::to_string(untested) + " files were not tested and stay in " +
               shown(settings.SOURCEDIR) + ".");
    return 1;
  }

  const std::vector<FileResult>& results() const { return results_; }

 private:
  void start_more() {
    while (!stopping() && next_ < names_.size() && static_cast<int>(running_.size()) < o_.jobs) {
      auto r = std::make_unique<Running>();
      r->index = next_++;
      r->start_ms = host::monotonic_ms();
      const std::string source = settings.SOURCEDIR + "\\" + names_[r->index];
      c_.flush();
      // Each tester leaves a copy of its record for the report's signatures.
      if (!o_.report.empty() && host::make_private_file("vokterm-record", &r->record))
        setenv("VOK_AUDIT_COPY", r->record.c_str(), 1);
      const uint16_t spawned =
          host::dos_spawn(settings.CONFIGURE, " " + for_command(source) + " 0", &r->child);
      unsetenv("VOK_AUDIT_COPY");
      if (spawned != 0) {
        host::remove_private_file(r->record);
        sort_one(*r, host::kStartRefused);  // sorted as the serial batch sorts it
        continue;
      }
      running_.push_back(std::move(r));
    }
  }

  void reap_ended() {
    for (size_t i = 0; i < running_.size();) {
      uint16_t code = 0;
      if (host::dos_reap(&running_[i]->child, &code)) {
        std::unique_ptr<Running> r = std::move(running_[i]);
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
        sort_one(*r, code);
      } else {
        ++i;
      }
    }
  }

  // Latched: the pending signal is forgotten once the last child is reaped.
  bool stopping() {
    if (g_stop != 0 || host::dos_signal_pending() != 0) stop_ = true;
    return stop_;
  }

  void sort_one(const Running& r, uint16_t code) {
    FileResult& f = results_[r.index];
    if (!r.record.empty()) {
      f.signatures = record_signatures(host::read_private_file(r.record, 1 << 20));
      host::remove_private_file(r.record);
    }
    f.done = true;
    f.code = code;
    f.seconds = (host::monotonic_ms() - r.start_ms) / 1000.0;
    const std::string source = settings.SOURCEDIR + "\\" + f.name;
    // A tester we ended ourselves has judged nothing: the file waits for the next run.
    // (A tester under VOK_CONTRACT=exit ends by exit(128 + SIGTERM) instead.)
    const bool ended = code > 0xFF || code == 128 + SIGTERM;
    if (stopping() && code != host::kStartRefused && ended && present(source)) {
      f.verdict = "interrupted";
      f.place = source;
      return;
    }
    ++done_;
    if (!present(source)) {
      f.verdict = "failed";
      f.place = "moved by the tester";
      ++failed_;
      return;
    }
    Placement where;
    place_file(source, f.name, code == 0 ? settings.PASSINDIR : settings.FAILINGDIR, &where);
    f.verdict = code == 0 ? "passed" : "failed";
    ++(code == 0 ? passed_ : failed_);
    f.place = where.discarded ? "deleted, as " + where.where + " was there" : where.where;
  }

  void show_progress(bool force, bool last) {
    const int64_t now = host::monotonic_ms();
    // A terminal gets the line redrawn in place; a log a line now and then.
    if (!force && now - shown_at_ < (on_terminal_ ? 200 : 10000)) return;
    shown_at_ = now;
    std::string line = progress_line(done_, static_cast<int>(names_.size()), passed_, failed_,
                                     (now - t0_) / 1000.0);
    c_.flush();
    if (on_terminal_) {
      line.resize(79, ' ');
      std::fputs(("\r" + line + (last ? "\n" : "")).c_str(), stdout);
    } else {
      std::fputs((line + "\n").c_str(), stdout);
    }
    std::fflush(stdout);
    c_.resync();
  }

  const TermOptions& o_;
  host::Console& c_;
  const std::vector<std::string>& names_;
  std::vector<FileResult> results_;
  std::vector<std::unique_ptr<Running>> running_;
  size_t next_ = 0;
  int done_ = 0, passed_ = 0, failed_ = 0;
  bool stop_ = false;
  const bool on_terminal_ = host::output_is_terminal();
  const int64_t t0_ = host::monotonic_ms();
  int64_t shown_at_ = 0;
};

// The CSV report of what was tested; false when it cannot be written.
bool write_report(const std::string& path, const std::vector<FileResult>& results) {
  FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr;
  if (ok) {
    ok = std::fputs("name,exit_code,verdict,place,seconds,signatures\r\n", f) >= 0;
    for (const FileResult& r : results)
      if (ok && r.done) ok = std::fputs(csv_row(r).c_str(), f) >= 0;
    ok = std::fclose(f) == 0 && ok;
  }
  return ok;
}

}  // namespace

int parallel_batch(const TermOptions& o) {
  host::Console& c = con();
  host::dos_init();
  load_settings();
  std::vector<std::string> names;
  if (!batch_files(o, c, &names)) return 1;
  Batch batch(o, c, names);
  {
    // Until the batch is over; while testers run, EXEC's own handlers hand
    // these signals to them and say so (dos_signal_pending).
    host::SignalGuard stop_guard({SIGINT, SIGTERM, SIGHUP}, on_stop);
    batch.run();
  }
  int code = batch.summary();
  if (!o.report.empty()) {
    if (write_report(o.report, batch.results())) {
      c.writeln("Report written to " + shown(o.report));
    } else {
      c.flush();
      std::fprintf(stderr, "VOKTERM.EXE: the report %s cannot be written\n",
                   shown(o.report).c_str());
      code = 1;
    }
  }
  c.finish();
  return code;
}

}  // namespace vok::term
