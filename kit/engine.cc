// libclamav inside SCAN.EXE. The library is opened at run time: every stand-in
// is one program, and the archivers' stand-ins would otherwise load ClamAV and
// all it links on each start. Its header gives the types and constants; the
// functions come from the library Debian's clamav package installs.
#include <clamav.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/file_bytes.h"
#include "kit/look_memo.h"
#include "kit/scanner.h"

namespace kit {

namespace {

// The scan that libclamav's messages belong to: one at a time.
ScanReport* g_current = nullptr;
std::string* g_load_error = nullptr;
int g_errors = 0;  // reported while scanning, all told

// Where the same bytes may have been scanned before: a print that repeats
// only costs a SHA-256, never a skip.
uint64_t print_of(std::string_view b) {
  const size_t n = std::min<size_t>(b.size(), 32);
  const uint64_t size = b.size();
  std::string key;
  key.reserve(sizeof size + 2 * n);
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(b.substr(0, n));
  key.append(b.substr(b.size() - n));
  return std::hash<std::string>{}(key);
}

// clamscan prints these as "LibClamAV Error: ..."; read_clamscan_output
// takes each for something unread, and so does the engine.
void on_message(enum cl_msg severity, const char* fullmsg, const char* msg, void*) {
  if (severity != CL_MSG_ERROR) return;
  std::string text = std::string("LibClamAV Error: ") + (msg ? msg : fullmsg ? fullmsg : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (g_current) {
    ++g_errors;
    if (g_current->errors.empty()) g_current->errors = text;
  }
  if (g_load_error && g_load_error->empty()) *g_load_error = text;
}

}  // namespace

struct ScanEngine::Lib {
  void* handle = nullptr;
  cl_engine* engine = nullptr;
  cl_scan_options options{};
  decltype(&cl_init) init = nullptr;
  decltype(&cl_engine_new) engine_new = nullptr;
  decltype(&cl_engine_set_str) set_str = nullptr;
  decltype(&cl_engine_set_num) set_num = nullptr;
  decltype(&cl_load) load = nullptr;
  decltype(&cl_engine_compile) compile = nullptr;
  decltype(&cl_engine_free) engine_free = nullptr;
  decltype(&cl_fmap_open_memory) fmap_open_memory = nullptr;
  decltype(&cl_fmap_close) fmap_close = nullptr;
  decltype(&cl_scanmap_callback) scanmap = nullptr;
  decltype(&cl_set_clcb_msg) set_clcb_msg = nullptr;
  decltype(&cl_strerror) strerror = nullptr;
  decltype(&cl_retver) retver = nullptr;

  template <typename F>
  bool get(F* f, const char* name) {
    *f = reinterpret_cast<F>(dlsym(handle, name));
    return *f != nullptr;
  }
  bool resolve() {
    return get(&init, "cl_init") && get(&engine_new, "cl_engine_new") &&
           get(&set_str, "cl_engine_set_str") && get(&set_num, "cl_engine_set_num") &&
           get(&load, "cl_load") && get(&compile, "cl_engine_compile") &&
           get(&engine_free, "cl_engine_free") && get(&fmap_open_memory, "cl_fmap_open_memory") &&
           get(&fmap_close, "cl_fmap_close") && get(&scanmap, "cl_scanmap_callback") &&
           get(&set_clcb_msg, "cl_set_clcb_msg") && get(&strerror, "cl_strerror") &&
           get(&retver, "cl_retver");
  }
  ~Lib() {
    if (engine) engine_free(engine);
    // The library stays loaded: it may keep handlers of its own.
  }
};

ScanEngine::ScanEngine() = default;
ScanEngine::~ScanEngine() = default;

bool clamscan_wanted() {
  const char* v = std::getenv("VOK_SCANNER");
  return v && std::strcmp(v, "clamscan") == 0;
}

std::string scanner_setting_problem() {
  const char* v = std::getenv("VOK_SCANNER");
  if (!v || !*v || std::strcmp(v, "clamscan") == 0 || std::strcmp(v, "libclamav") == 0) return "";
  return std::string("VOK_SCANNER=") + v + " is not understood (clamscan or libclamav)";
}

bool ScanEngine::open(const std::string& temp_dir, std::string* why) {
  auto lib = std::make_unique<Lib>();
  // The soname of the library the header describes.
  lib->handle = dlopen(VOK_LIBCLAMAV_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!lib->handle) {
    const char* e = dlerror();
    *why = std::string("libclamav cannot be loaded: ") + (e ? e : "not found");
    return false;
  }
  if (!lib->resolve()) {
    *why = "libclamav lacks a function the kit calls";
    return false;
  }
  lib->set_clcb_msg(on_message);
  std::string load_error;
  g_load_error = &load_error;
  struct Reset {
    ~Reset() { g_load_error = nullptr; }
  } reset;
  cl_error_t r = lib->init(CL_INIT_DEFAULT);
  if (r != CL_SUCCESS) {
    *why = std::string("libclamav does not start: ") + lib->strerror(r);
    return false;
  }
  lib->engine = lib->engine_new();
  if (!lib->engine) {
    *why = "libclamav has no room for an engine";
    return false;
  }
  const ScanLimits l = scan_limits();
  const std::string db = scan_signature_db();
  unsigned int sigs = 0;
  if ((r = lib->set_str(lib->engine, CL_ENGINE_TMPDIR, temp_dir.c_str())) != CL_SUCCESS ||
      (r = lib->load(db.c_str(), lib->engine, &sigs, CL_DB_STDOPT)) != CL_SUCCESS ||
      (r = lib->compile(lib->engine)) != CL_SUCCESS ||
      (r = lib->set_num(lib->engine, CL_ENGINE_MAX_SCANSIZE, l.scan_size)) != CL_SUCCESS ||
      (r = lib->set_num(lib->engine, CL_ENGINE_MAX_FILESIZE, l.file_size)) != CL_SUCCESS ||
      (r = lib->set_num(lib->engine, CL_ENGINE_MAX_FILES, l.files)) != CL_SUCCESS ||
      (r = lib->set_num(lib->engine, CL_ENGINE_MAX_RECURSION, l.recursion)) != CL_SUCCESS) {
    *why = "libclamav with the database " + db + ": " +
           (load_error.empty() ? std::string(lib->strerror(r)) : load_error);
    return false;
  }
  // clamscan's defaults with the kit's switches: every parser, heuristic
  // alerts, --alert-encrypted and --alert-exceeds-max.
  lib->options.parse = ~0u;
  lib->options.general = CL_SCAN_GENERAL_HEURISTICS;
  lib->options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX | CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE |
                           CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
  lib_ = std::move(lib);
  return true;
}

std::string ScanEngine::version() const {
  return lib_ ? lib_->retver() : "";
}

void ScanEngine::scan_bytes(const std::string& name, std::string_view bytes, ScanReport* rep) {
  if (!lib_) {
    if (rep->errors.empty()) rep->errors = name + ": the engine is not open ERROR";
    return;
  }
  if (bytes.empty()) return;  // nothing in it to find, as clamscan says of an empty file
  // ClamAV remembers bytes it found clean, but from a memory map it asks only
  // after making the scan's temporary directory, which is most of what a
  // small file costs: many copies of one file are scanned once here.
  const bool repeat = !prints_.insert(print_of(bytes)).second;
  Digest d{};
  if (repeat) {
    d = digest_of(bytes);
    if (clean_.count(std::to_array(d.b))) return;
  }
  const int errors_before = g_errors;
  cl_fmap_t* map = lib_->fmap_open_memory(bytes.data(), bytes.size());
  if (!map) {
    if (rep->errors.empty()) rep->errors = name + ": no room to map it ERROR";
    return;
  }
  const char* virname = nullptr;
  unsigned long scanned = 0;
  g_current = rep;
  const cl_error_t r =
      lib_->scanmap(map, name.c_str(), &virname, &scanned, lib_->engine, &lib_->options, nullptr);
  g_current = nullptr;
  lib_->fmap_close(map);
  if (r == CL_VIRUS) {
    rep->found.push_back({name, virname ? virname : "a signature it did not name"});
  } else if (r != CL_CLEAN) {
    if (rep->errors.empty()) rep->errors = name + ": " + lib_->strerror(r) + " ERROR";
  } else if (repeat && g_errors == errors_before) {
    clean_.insert(std::to_array(d.b));
  }
}

void ScanEngine::scan_file(const std::string& path, ScanReport* rep) {
  FileBytes f(path, &buf_);
  if (!f.ok()) {
    if (rep->errors.empty())
      rep->errors = path + ": " + std::strerror(f.error() ? f.error() : EIO) + " ERROR";
    return;
  }
  scan_bytes(path, f.bytes(), rep);
}

}  // namespace kit
