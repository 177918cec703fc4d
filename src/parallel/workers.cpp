// Worker processes of the segmented decoding, the record of what each one
// emits, and its replay by the main process in stream order.
//
// A worker is a forked copy of the main process after the counting pass. It
// walks the decoding pass from the start of the stream, silently and without
// decoding, up to the first frame of its segment; from there it decodes and
// emits as the sequential pass does, until the first frame of the next
// segment. What it prints on standard output and standard error and the
// files it writes go, in order, into a record in a temporary file; with it
// the worker notes the decoder state at the start and at the end of its
// share. The main process waits for the workers in segment order and accepts
// the records only when each worker began in exactly the state the one
// before it ended in, and no decoded picture of a later segment depended on
// what its frame store held before; then it replays them, ending the program
// where a worker ended with an error. Otherwise it discards them all and
// runs the sequential pass.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "bitstream/input.h"
#include "bitstream/startcode.h"
#include "driver/quorvid.h"
#include "headers/gethdr.h"
#include "output/store.h"
#include "parallel/parallel.h"
#include "parallel/segments_internal.h"
#include "parallel/workers_internal.h"
#include "transport/transport.h"

namespace {

// Kinds of record entries.
enum : unsigned char {
  REC_STDOUT = 1,  // text printed on standard output
  REC_STDERR,      // text printed on standard error
  REC_OPEN,        // a file begins: its name
  REC_DATA,        // bytes of that file
  REC_CLOSE,       // the file ends
  REC_START,       // decoder state at the first frame of the share
  REC_END,         // decoder state at the first frame of the next share
  REC_ENDED,       // the walk reached the end of the stream
  REC_UNSAFE,      // a decoded picture was not whole: the record is not to be used
  REC_WRITTEN,     // the file that just ended is written by the worker: its device, inode, name
  REC_UNWRITTEN,   // after REC_WRITTEN: it was not (its bytes above are to be written)
};

// Ends a worker process at once. Straight to the system: an early worker
// was forked while the threads of the parent's start-code list ran, and the
// sanitizers' end-of-process checks would take those threads, which it
// does not have, for its own.
[[noreturn]] void exit_worker(int status) {
  syscall(SYS_exit_group, status);
  _exit(status);
}

// Bytes of a record a worker gathers before it writes them, and of a file
// it writes itself.
constexpr size_t LOG_BUFFER = 1 << 20;
constexpr size_t DIRECT_BUFFER = 1 << 20;

// A worker that could not set itself up ends with this status.
constexpr int SETUP_FAILED = 111;

// Fewest cores the segmented decoding is tried on.
constexpr int MINIMUM_CORES = 4;

// An entry: its kind, its size (8 bytes), then its bytes.
constexpr size_t ENTRY_HEAD = 1 + sizeof(uint64_t);

void put_head(unsigned char kind, uint64_t size) {
  unsigned char head[ENTRY_HEAD];
  head[0] = kind;
  std::memcpy(head + 1, &size, sizeof size);
  std::fwrite(head, 1, sizeof head, worker.log);
}

// The bytes of a written file go into one data entry for as long as nothing
// else comes between them, so that the main process can pass them on in one
// piece: the entry's size is written when it ends.
void end_data_entry() {
  if (!worker.data_open || Is_Slice_Helper()) return;
  worker.data_open = 0;
  const long end = std::ftell(worker.log);
  const uint64_t size = (uint64_t)(end - worker.data_head) - ENTRY_HEAD;
  if (worker.file_parts == 1 && worker.file_offset == worker.data_head + (long long)ENTRY_HEAD)
    worker.file_count = (long long)size;
  std::fflush(worker.log);
  if (pwrite(fileno(worker.log), &size, sizeof size, (off_t)worker.data_head + 1) != (ssize_t)sizeof size)
    End_Segment_Worker(SETUP_FAILED);
}

void put_entry(unsigned char kind, const void *data, size_t size) {
  if (Is_Slice_Helper()) return;
  end_data_entry();
  put_head(kind, size);
  if (size) std::fwrite(data, 1, size, worker.log);
}

void put_data(const unsigned char *bytes, size_t count) {
  if (Is_Slice_Helper()) return;
  if (!worker.data_open) {
    worker.data_head = std::ftell(worker.log);
    worker.data_open = 1;
    if (++worker.file_parts == 1) {
      worker.file_offset = worker.data_head + (long long)ENTRY_HEAD;
      worker.file_count = 0;
    }
    put_head(REC_DATA, 0);
  }
  std::fwrite(bytes, 1, count, worker.log);
}

ssize_t capture_stdout(void *, const char *text, size_t size) {
  worker.spoke++;
  if (worker.live) put_entry(REC_STDOUT, text, size);
  return (ssize_t)size;
}

ssize_t capture_stderr(void *, const char *text, size_t size) {
  worker.spoke++;
  if (worker.live) put_entry(REC_STDERR, text, size);
  return (ssize_t)size;
}

// A key for a file name in Output_Claims (never 0).
unsigned long long name_key(const char *name) {
  unsigned long long h = 14695981039346656037ull;
  for (const char *p = name; *p; p++) h = (h ^ (unsigned char)*p) * 1099511628211ull;
  return h | 1;
}

// True when the name is this worker's to write: no other process claimed
// it before (a name alike in its key counts as the same).
bool claim_name(const char *name) {
  const unsigned long long key = name_key(name);
  for (int i = 0; i < OUTPUT_CLAIM_SLOTS; i++) {
    unsigned long long *slot = &Output_Claims[(key + (unsigned)i) % OUTPUT_CLAIM_SLOTS];
    unsigned long long expected = 0;
    if (__atomic_compare_exchange_n(slot, &expected, key, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return true;
    if (expected == key) return false;
  }
  return false;
}

bool name_claimed(const char *name) {
  if (!Output_Claims) return false;
  const unsigned long long key = name_key(name);
  for (int i = 0; i < OUTPUT_CLAIM_SLOTS; i++) {
    const unsigned long long v =
        __atomic_load_n(&Output_Claims[(key + (unsigned)i) % OUTPUT_CLAIM_SLOTS], __ATOMIC_SEQ_CST);
    if (v == key) return true;
    if (v == 0) return false;
  }
  return true;
}

// Notes in the record, and flushes it, that the worker is about to give
// the file `st` the name `name`: the main process can remove it whatever
// happens from here on.
void note_written_file(const struct stat &st, const char *name) {
  const size_t length = std::strlen(name);
  unsigned char note[2 * sizeof(uint64_t) + FILENAME_LENGTH];
  const uint64_t device = (uint64_t)st.st_dev, inode = (uint64_t)st.st_ino;
  std::memcpy(note, &device, sizeof device);
  std::memcpy(note + sizeof device, &inode, sizeof inode);
  std::memcpy(note + 2 * sizeof(uint64_t), name, length);
  put_entry(REC_WRITTEN, note, 2 * sizeof(uint64_t) + length);
  if (std::fflush(worker.log) != 0) End_Segment_Worker(SETUP_FAILED);
}

// The file that just ended, written by the worker when its name is new and
// unclaimed: into an unnamed file first, then named, so that it exists
// only once whole. The record notes it before it gets its name, so that
// the main process can remove it whatever happens to the worker; when it
// cannot be written so, its bytes stay in the record for the main process.
void write_file_itself() {
  const char *name = worker.file_name;
  if (worker.file_parts > 1 || !claim_name(name)) return;
  struct stat st;
  if (lstat(name, &st) == 0) return;
  const int log = fileno(worker.log);
  const File_Part part = {worker.file_offset, (uint64_t)worker.file_count};
  const int out = Write_Unnamed_Output_File(name, log, &part, worker.file_parts);
  if (out < 0) return;
  if (fstat(out, &st) != 0) {
    close(out);
    return;
  }
  note_written_file(st, name);
  if (!Name_Output_File(out, name)) {
    put_entry(REC_UNWRITTEN, nullptr, 0);
    return;
  }
  // The record's copy is not needed: its memory goes back now.
  if (part.count)
    fallocate(log, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)part.offset, (off_t)part.count);
}

// Writes the gathered bytes of the file the worker writes itself; false
// when the file takes no more (the bytes not written stay gathered).
bool flush_direct() {
  size_t at = 0;
  bool written = true;
  while (at < worker.direct_fill) {
    size_t want = worker.direct_fill - at;
    if (Worker_File_Room >= 0)
      want = (size_t)std::min<long long>((long long)want, std::max(0ll, Worker_File_Room - worker.direct_bytes));
    const ssize_t w = want ? write(worker.direct_fd, worker.direct_buffer + at, want) : 0;
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      written = false;
      break;
    }
    at += (size_t)w;
    worker.direct_bytes += w;
  }
  std::memmove(worker.direct_buffer, worker.direct_buffer + at, worker.direct_fill - at);
  worker.direct_fill -= at;
  return written;
}

// The file the worker began to write itself goes on in the record instead:
// its bytes so far are read back into it.
void direct_to_record() {
  const int fd = worker.direct_fd;
  worker.direct_fd = -1;
  unsigned char piece[1 << 16];
  for (long long at = 0; at < worker.direct_bytes;) {
    const size_t want = (size_t)std::min<long long>((long long)sizeof piece, worker.direct_bytes - at);
    const ssize_t r = pread(fd, piece, want, (off_t)at);
    if (r <= 0) End_Segment_Worker(SETUP_FAILED);
    put_data(piece, (size_t)r);
    at += r;
  }
  put_data(worker.direct_buffer, worker.direct_fill);
  worker.direct_fill = 0;
  close(fd);
}

// The file written straight into an unnamed file gets its name, noted in
// the record before; a name taken meanwhile makes the record unusable (the
// file's bytes are not in it).
void name_direct_file() {
  const int out = worker.direct_fd;
  worker.direct_fd = -1;
  struct stat st;
  if (fstat(out, &st) != 0) {
    close(out);
    put_entry(REC_UNSAFE, nullptr, 0);
    End_Segment_Worker(0);
  }
  const char *name = worker.file_name;
  note_written_file(st, name);
  if (!Name_Output_File(out, name)) {
    put_entry(REC_UNSAFE, nullptr, 0);
    End_Segment_Worker(0);
  }
}

void resume_early_worker(bool at_pause);

void sink_open(const char *name) {
  if (!worker.live) return;
  // An early worker writes its files itself once it knows its plan holds:
  // it waits for that here rather than leave the file to the main process.
  if (worker.channel >= 0) resume_early_worker(false);
  put_entry(REC_OPEN, name, std::strlen(name));
  std::snprintf(worker.file_name, sizeof worker.file_name, "%s", name);
  worker.file_parts = 0;
  struct stat st;
  if (worker.write_files && worker.direct_buffer && claim_name(name) && lstat(name, &st) != 0) {
    worker.direct_fd = Write_Unnamed_Output_File(name, -1, nullptr, 0);
    worker.direct_bytes = 0;
    worker.direct_fill = 0;
  }
}
void sink_write(const unsigned char *bytes, size_t count) {
  if (!worker.live) return;
  while (worker.direct_fd >= 0 && count > 0) {
    if (worker.direct_fill == DIRECT_BUFFER && !flush_direct()) {
      direct_to_record();
      break;
    }
    const size_t n = std::min(count, DIRECT_BUFFER - worker.direct_fill);
    std::memcpy(worker.direct_buffer + worker.direct_fill, bytes, n);
    worker.direct_fill += n;
    bytes += n;
    count -= n;
  }
  if (count > 0) put_data(bytes, count);
}
void sink_close() {
  if (!worker.live) return;
  if (worker.direct_fd >= 0 && !flush_direct()) direct_to_record();
  if (worker.direct_fd >= 0) {
    put_entry(REC_CLOSE, nullptr, 0);
    name_direct_file();
    worker.file_parts = 0;
    return;
  }
  put_entry(REC_CLOSE, nullptr, 0);
  if (worker.write_files) write_file_itself();
  worker.file_parts = 0;
}
const Output_Sink record_sink = {sink_open, sink_write, sink_close};

// Standard output and standard error become unbuffered streams that append
// to the record, so that their texts keep their order among each other.
bool capture_output() {
  cookie_io_functions_t out = {nullptr, capture_stdout, nullptr, nullptr};
  cookie_io_functions_t err = {nullptr, capture_stderr, nullptr, nullptr};
  std::FILE *o = fopencookie(nullptr, "w", out);
  std::FILE *e = fopencookie(nullptr, "w", err);
  if (!o || !e) return false;
  setvbuf(o, nullptr, _IONBF, 0);
  setvbuf(e, nullptr, _IONBF, 0);
  stdout = o;
  stderr = e;
  output_sink = &record_sink;
  return true;
}

// The inherited stdio stream shares its file offset with the main process:
// a worker reads the file through a descriptor of its own.
bool reopen_input() {
  if (!base.input_data && !base.read_input) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fileno(base.input_file));
    std::FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    base.input_file = f;  // the inherited stream is left alone, not closed
  }
  Rewind_Input(&base);
  ld = &base;
  Initialize_Buffer();
  return true;
}

[[noreturn]] void finish_worker(int status) { End_Segment_Worker(status); }

// A pattern that names every frame apart (it has a frame number): a file
// name then comes once in the run, as a rule.
bool pattern_numbers_files() {
  const char *pattern = Output_Picture_Filename;
  if (!pattern || !Check_Filename_Pattern(pattern)) return false;
  char a[FILENAME_LENGTH], b[FILENAME_LENGTH];
  std::snprintf(a, sizeof a, pattern, 0, 'f');
  std::snprintf(b, sizeof b, pattern, 1, 'f');
  return std::strcmp(a, b) != 0;
}

// A worker's share: it decodes and emits from frame `from` and ends at the
// start of frame `to`; an early worker (channel >= 0) waits at the start of
// frame `pause` for the rest of its instructions (resume_early_worker).
// Where a worker's walk begins: at the sequence header before its share
// (seek_before), or with found 0 at the start of the stream.
struct Walk_Start {
  int32_t found, n, sequence_framenum, anchors, in_sequence;
  Reader_Position header;
};

Walk_Start walk_start(int from) {
  Walk_Start w = {};
  if (from > 0 && picture_positions && header_positions && from < nframes) {
    const int header = picture_positions[from].sequence_header;
    if (header >= 0 && header < nheader_positions) {
      int first = from;
      while (first > 0 && picture_positions[first - 1].sequence_header == header) first--;
      int start = first;
      while (start > 0 && picture_records[start - 1].sequence == picture_records[first].sequence) start--;
      w.found = 1;
      w.header = header_positions[header];
      w.n = first;
      w.sequence_framenum = first - start;
      for (int i = start; i < first; i++) w.anchors += picture_records[i].picture_coding_type != PCT_B;
      w.in_sequence = first != start;
    }
  }
  return w;
}

// The buffers of a worker's record and of the files it writes itself,
// touched once, so that a worker made ready early has them at hand.
unsigned char *direct_buffer() {
  static unsigned char *buffer = static_cast<unsigned char *>(std::malloc(DIRECT_BUFFER));
  return buffer;
}
char *log_buffer() {
  static char *buffer = static_cast<char *>(std::malloc(LOG_BUFFER));
  return buffer;
}

[[noreturn]] void run_worker(int from, int to, int later, int walks_only, std::FILE *log, int helpers,
                             int pause = INT_MAX, int channel = -1, const Walk_Start *given = nullptr) {
  // An early worker woken by the main process does not take the processor
  // from it as it hands out the rest of the work (resume_early_worker).
  const struct sched_param policy = {};
  if (channel >= 0) sched_setscheduler(0, SCHED_BATCH, &policy);
  worker = Segment_Worker{};
  worker.slice_helpers = walks_only ? 0 : helpers;
  worker.active = 1;
  worker.stores_unused = walks_only;
  worker.live = from == 0;
  worker.live_from = from;
  worker.stop_at = to;
  worker.check_pictures = later;
  worker.log = log;
  worker.pause_at = pause;
  worker.channel = channel;
  worker.direct_fd = -1;
  worker.direct_buffer = direct_buffer();
  // An early worker writes no file until it knows the plan holds (the count
  // may yet end the program): it is resumed first (sink_open).
  worker.write_files =
      channel < 0 && Output_Claims && (Worker_Files_Any_Name || pattern_numbers_files());
  // Written files pass through the record: large writes into it (with a
  // buffer of its own: given none, the C library takes the file's block
  // size, 4 KB, whatever size is asked for).
  if (char *buffer = log_buffer()) setvbuf(log, buffer, _IOFBF, LOG_BUFFER);
  // What the main process had buffered for standard output is its own to write.
  __fpurge(stdout);
  if (!capture_output() || !reopen_input()) finish_worker(SETUP_FAILED);
  const Walk_Start w = given ? *given : walk_start(from);
  if (from > 0 && w.found && Seek_Reader(&base, w.header) == 0)
    Decode_Bitstream_From(w.n, w.sequence_framenum, w.anchors, w.in_sequence);
  else
    Decode_Bitstream();
  put_entry(REC_ENDED, nullptr, 0);
  finish_worker(0);
}

// ---------------------------------------------------------------------------
// Reading a record back
// ---------------------------------------------------------------------------

struct Entry {
  unsigned char kind;
  const unsigned char *data;
  uint64_t size;
  int written;  // a file's REC_OPEN: the file in Record::written the worker wrote, or -1
};

struct Record {
  std::FILE *file = nullptr;
  const unsigned char *bytes = nullptr;  // the record, mapped
  size_t length = 0;
  std::vector<Entry> entries;
  std::string start, end;  // decoder states (empty when absent)
  bool ended = false, unsafe = false, broken = false;
  bool indexed = false;
  std::vector<Worker_File> written;  // files the worker wrote itself, or began to name
};

// Maps the record a worker has written and lists its entries.
void index_record(Record &r) {
  if (r.indexed) return;
  r.indexed = true;
  struct stat st;
  if (fstat(fileno(r.file), &st) != 0) {
    r.broken = true;
    return;
  }
  r.length = (size_t)st.st_size;
  if (r.length == 0) return;
  void *p = mmap(nullptr, r.length, PROT_READ, MAP_SHARED, fileno(r.file), 0);
  if (p == MAP_FAILED) {
    r.broken = true;
    r.length = 0;
    return;
  }
  r.bytes = static_cast<const unsigned char *>(p);
  constexpr size_t HEAD = ENTRY_HEAD;
  constexpr size_t NONE = ~(size_t)0;
  size_t last_open = NONE;  // the latest REC_OPEN
  for (size_t at = 0; at < r.length;) {
    if (r.length - at < HEAD) {
      r.broken = true;
      break;
    }
    Entry e;
    e.kind = r.bytes[at];
    std::memcpy(&e.size, r.bytes + at + 1, sizeof e.size);
    at += HEAD;
    if (e.size > r.length - at) {
      r.broken = true;
      break;
    }
    e.data = r.bytes + at;
    e.written = -1;
    at += e.size;
    r.entries.push_back(e);
    const char *text = reinterpret_cast<const char *>(e.data);
    if (e.kind == REC_OPEN) last_open = r.entries.size() - 1;
    if (e.kind == REC_START) r.start.assign(text, e.size);
    if (e.kind == REC_END) r.end.assign(text, e.size);
    if (e.kind == REC_ENDED) r.ended = true;
    if (e.kind == REC_UNSAFE) r.unsafe = true;
    if (e.kind == REC_WRITTEN) {
      constexpr size_t IDS = 2 * sizeof(uint64_t);
      if (e.size < IDS || last_open == NONE) {
        r.broken = true;
        break;
      }
      Worker_File f;
      std::memcpy(&f.device, e.data, sizeof(uint64_t));
      std::memcpy(&f.inode, e.data + sizeof(uint64_t), sizeof(uint64_t));
      f.name.assign(text + IDS, e.size - IDS);
      r.entries[last_open].written = (int)r.written.size();
      r.written.push_back(std::move(f));
    }
    if (e.kind == REC_UNWRITTEN && last_open != NONE) r.entries[last_open].written = -1;
  }
}

void release_record(Record &r) {
  if (r.bytes) munmap(const_cast<unsigned char *>(r.bytes), r.length);
  if (r.file) std::fclose(r.file);
  r.bytes = nullptr;
  r.file = nullptr;
}

// A file for a worker's record: in memory where the system allows.
std::FILE *new_record_file() {
  const int fd = memfd_create("quorvid-segment", 0);
  if (fd >= 0) {
    if (std::FILE *f = fdopen(fd, "w+")) return f;
    close(fd);
  }
  return std::tmpfile();
}

// Writes the files of a record, in order, while later workers still run;
// the texts wait for the replay. The files are those the sequential pass
// writes, when the records are accepted; when they are not, the sequential
// pass writes them again (the new ones, in `created`, are removed first,
// so that it finds the folder as it was). Returns the first entry from which the replay
// writes files itself: the end when all are written, else the opening of
// the first file that could not be written so (or does not end in the
// record), so that the replay writes it and reports its failure where the
// sequential pass does.
size_t write_files_ahead(const Record &r, std::vector<std::string> &created) {
  std::vector<File_Part> parts;
  const size_t n = r.entries.size();
  for (size_t i = 0; i < n; i++) {
    if (r.entries[i].kind != REC_OPEN) continue;
    parts.clear();
    size_t j = i + 1;
    for (; j < n && r.entries[j].kind != REC_CLOSE && r.entries[j].kind != REC_OPEN; j++)
      if (r.entries[j].kind == REC_DATA)
        parts.push_back({(int64_t)(r.entries[j].data - r.bytes), r.entries[j].size});
    if (j == n || r.entries[j].kind != REC_CLOSE) return i;
    if (r.entries[i].written >= 0) {  // the worker wrote it
      i = j;
      continue;
    }
    const std::string name(reinterpret_cast<const char *>(r.entries[i].data), r.entries[i].size);
    // A file that exists now may be one a later worker wrote: that one is
    // claimed (before it got its name), and is left to the replay.
    struct stat st;
    const bool replace = lstat(name.c_str(), &st) == 0 && !name_claimed(name.c_str());
    bool is_new = false;
    const bool written = Try_Write_Output_File(name.c_str(), fileno(r.file), parts.data(),
                                               parts.size(), &is_new, replace);
    if (is_new) created.push_back(name);
    if (!written) return i;
    // The record's copy is not needed again: its memory goes back now.
    for (const File_Part &part : parts)
      fallocate(fileno(r.file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)part.offset,
                (off_t)part.count);
    i = j;
  }
  return n;
}

// Emits a record as the sequential pass would have: texts on the streams,
// files created and written (those before entry `files_from` were written
// ahead).
void replay(const Record &r, size_t files_from) {
  bool file_open = false;
  bool skipping = false;  // through a file the worker wrote
  for (size_t i = 0; i < r.entries.size(); i++) {
    const Entry &e = r.entries[i];
    const bool files = i >= files_from && !skipping;
    if (e.kind == REC_OPEN && e.written >= 0) {
      // Reached: it stays whatever happens now.
      if (!Unreached_Worker_Files.empty()) Unreached_Worker_Files.pop_back();
      skipping = true;
      continue;
    }
    if (e.kind == REC_CLOSE && skipping) {
      skipping = false;
      continue;
    }
    switch (e.kind) {
      case REC_STDOUT:
        std::fwrite(e.data, 1, e.size, stdout);
        break;
      case REC_STDERR:
        std::fwrite(e.data, 1, e.size, stderr);
        break;
      case REC_OPEN:
        if (!files) break;
        Create_Output_File(std::string(reinterpret_cast<const char *>(e.data), e.size).c_str());
        file_open = true;
        break;
      case REC_DATA:
        if (files) Put_File_Bytes(fileno(r.file), (int64_t)(e.data - r.bytes), e.size);
        break;
      case REC_CLOSE:
        if (files && file_open) Close_Output_File();
        file_open = false;
        break;
    }
  }
}

// Removes a file a worker wrote, when the name still holds it.
void remove_worker_file(const Worker_File &f) {
  struct stat st;
  if (lstat(f.name.c_str(), &st) == 0 && (unsigned long long)st.st_dev == f.device &&
      (unsigned long long)st.st_ino == f.inode)
    unlink(f.name.c_str());
}

void remove_unreached_files() {
  for (const Worker_File &f : Unreached_Worker_Files) remove_worker_file(f);
  Unreached_Worker_Files.clear();
}

// The files the workers of the accepted records wrote, in the order the
// replay reaches them, unless a name one of them wrote is written before
// it by the replay (its older bytes would replace the newer): then the
// records cannot be replayed (false).
bool list_worker_files(const std::vector<Record> &records, int accepted,
                       std::vector<Worker_File> &files) {
  std::vector<std::string> replayed;  // names the replay writes itself
  for (int k = 0; k < accepted; k++) {
    const Record &r = records[(size_t)k];
    for (const Entry &e : r.entries) {
      if (e.kind != REC_OPEN) continue;
      const std::string name(reinterpret_cast<const char *>(e.data), e.size);
      if (e.written < 0) {
        replayed.push_back(name);
        continue;
      }
      if (std::find(replayed.begin(), replayed.end(), name) != replayed.end()) return false;
      files.push_back(r.written[(size_t)e.written]);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// When segments are tried
// ---------------------------------------------------------------------------

// A mapped file, or a regular file read through stdio (a worker opens it
// again), or a transport stream indexed in its mapping; not another source.
bool regular_input() {
  if (Transport_Flag)
    return base.read_input && Transport_Indexed(static_cast<const Transport_Stream *>(base.input_source));
  if (base.input_data) return true;
  if (base.read_input) return false;
  struct stat st;
  return base.input_file && fstat(fileno(base.input_file), &st) == 0 && S_ISREG(st.st_mode);
}

// Records whose fields pair pictures of different kinds, or carry reserved
// coding types, are left to the sequential pass.
bool plain_records() {
  for (int i = 0; i < nframes; i++) {
    const Picture_Record &r = picture_records[i];
    if (r.picture_coding_type < PCT_I || r.picture_coding_type > PCT_D) return false;
    if (r.second_field_type != 0 && (r.second_field_type == PCT_B) != (r.picture_coding_type == PCT_B))
      return false;
  }
  return true;
}

// -l names lower-layer pictures; without it the name is the blank default.
bool lower_layer_given() {
  return Lower_Layer_Picture_Filename && std::strcmp(Lower_Layer_Picture_Filename, " ") != 0;
}

// The records hold whole written files: under a file-size limit they could
// be cut.
bool files_unlimited() {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

bool options_allow_segments() {
  return files_unlimited() && !Sequential_Decoding_Only && !Verbose_Flag && !Trace_Flag && !Two_Streams &&
         !Ersatz_Flag && !lower_layer_given() && !Decode_All_Pictures;
}

bool segments_allowed() {
  return options_allow_segments() && nframes >= 2 && decode_plan && regular_input() && plain_records();
}

int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (int)n : 1;
}

// Memory of the workers: one that decodes has its three frame stores and
// the conversion planes of the picture writers; one that only walks over
// frames the plan skips touches neither.
constexpr long long WORKERS_BUDGET = 120ll << 20;
constexpr long long WALKER_MEMORY = 2ll << 20;

long long decoder_memory() {
  const long long luma = (long long)(horizontal_size + 15) * (vertical_size + 31);
  return 8 * luma + (1 << 20);
}

// Decoding workers at once within the memory budget.
int decoders_in_budget() {
  const long long per_worker = decoder_memory();
  const long long n = WORKERS_BUDGET / (per_worker > 0 ? per_worker : 1);
  return n < 1 ? 1 : (n > 64 ? 64 : (int)n);
}

// Workers in all when `decoders` of them decode: the rest of the budget
// goes to walkers.
int workers_in_budget(int decoders) {
  const long long left = WORKERS_BUDGET - decoders * decoder_memory();
  const long long n = decoders + (left > 0 ? left / WALKER_MEMORY : 0);
  return n > 64 ? 64 : (int)n;
}

// Pictures the plan decodes in frames [from, to).
int decoded_in(int from, int to) {
  int d = 0;
  for (int i = from; i < to && i < nframes; i++) d += decode_plan[i] != 0;
  return d;
}

// Tasks the system runs or could run right now (ours included; -1 when
// it does not tell).
int runnable_tasks() {
  std::FILE *f = std::fopen("/proc/loadavg", "r");
  if (!f) return -1;
  double a, b, c;
  int running = -1, total = 0;
  if (std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) != 5) running = -1;
  std::fclose(f);
  return running;
}

// Slice helpers of a worker whose share starts late in a long count (the
// late targets' early workers and the workers after the count) and
// decodes `pictures` pictures or more: while the input is read most cores
// are idle, and at its end three such workers decode, each with its
// helpers (every helper repeats the walk over the headers and waits at
// every picture for the slowest share, so at most three), as far as the
// cores are idle now. None for a share of one or two pictures (forking
// the helpers and their first look at the frame stores cost about what
// they gain), nor when the count is short: the workers then all start at
// once and fill the cores themselves.
int late_helpers(int pictures) {
  if (Slice_Helpers_Override >= 0) return std::min(Slice_Helpers_Override, MAX_SLICE_HELPERS);
  if (Early_Segments_Decided <= 0 || pictures < 3) return 0;
  const int cores = Segment_Workers_Override > 0 ? Segment_Workers_Override : usable_cores();
  int helpers = std::clamp(cores / 4 - 1, 0, 3);
  const int busy = runnable_tasks();
  if (busy >= 0) helpers = std::min(helpers, (cores - busy) / 3);
  return std::max(helpers, 0);
}

// ---------------------------------------------------------------------------
// Early segments
// ---------------------------------------------------------------------------

// Frames counted when the standby workers start.
constexpr int STANDBY_AT = 2;
// Frames counted beyond a pause before its worker starts: the records
// before the pause are then final, and the plan there is the one the guess
// gives.
constexpr int EARLY_MARGIN = 4;
// On smaller inputs the count ends too soon for early workers to gain.
constexpr int64_t EARLY_MINIMUM_BYTES = 64ll << 20;
// The count undoes the page tables of the input in steps of this many
// bytes, this far behind the frame it has counted.
constexpr int64_t UNDONE_STEP = 8ll << 20, UNDONE_MARGIN = 4ll << 20;
// Frames the count goes past a target before the walker after it starts,
// and the most it walks before its pause (a guess from the bytes of a few
// small frames may be far off; each frame costs a byte of its plan).
constexpr int WALKER_LEAD = 16, LONGEST_EARLY_WALK = 1 << 20;

// What resumes an early worker: the real frame count, the frame its share
// ends at and the targets; then the plan of frames [pause, min(to, frames)).
// An early walker may first be told to walk on to a later pause: frames 0,
// `to` the new pause, nothing after it.
struct Resume_Message {
  int32_t frames, to;
  int32_t targets[6];
};

void map_claims() {
  if (!Shared_Picture_Count) {
    void *count = mmap(nullptr, sizeof *Shared_Picture_Count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (count != MAP_FAILED) Shared_Picture_Count = static_cast<unsigned *>(count);
  }
  if (Output_Claims) return;
  void *claims = mmap(nullptr, OUTPUT_CLAIM_SLOTS * sizeof *Output_Claims, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  Output_Claims = claims == MAP_FAILED ? nullptr : static_cast<unsigned long long *>(claims);
}

// The plan of frames [0, m.frames) for a resume message m of a worker
// paused at `pause`: the old one up to the pause, then the frames up to
// m.to read from `channel` (nullptr when they do not come whole).
unsigned char *resumed_plan(const Resume_Message &m, int pause, int channel) {
  unsigned char *plan = static_cast<unsigned char *>(std::calloc((size_t)m.frames, 1));
  const int end = std::min(m.to, m.frames);
  if (!plan || !Receive_All(channel, plan + pause, (size_t)(end - pause))) {
    std::free(plan);
    return nullptr;
  }
  std::memcpy(plan, decode_plan, (size_t)pause);
  return plan;
}

// Takes the plan and the rest of the instructions of message m.
void take_resume(const Resume_Message &m, unsigned char *plan) {
  std::free(decode_plan);
  decode_plan = plan;
  nframes = m.frames;
  std::memcpy(targetframe, m.targets, sizeof targetframe);
  worker.stop_at = m.to;
  worker.pause_at = INT_MAX;
}

// In an early worker at its pause, or at a file it is about to write
// before it: the real plan, after which it goes on as any worker of its
// segment; the main process closing the socket instead (its guess did not
// hold) ends it with nothing to tell. The plan before the pause is the one
// it decodes by (the main process found them the same).
void resume_early_worker(bool at_pause) {
  Slice_Helper_State &h = slice_helpers;
  // The slice helpers wait at the pause too, and go on with the plan sent
  // on to them (below); at a file before the pause they are elsewhere in
  // their walk, and end (new ones start at the next picture).
  if (!at_pause) End_Slice_Helpers();
  Resume_Message m;
  if (!Receive_All(worker.channel, &m, sizeof m)) exit_worker(0);
  if (m.frames == 0 && worker.stores_unused && m.to > worker.pause_at) {
    // A walker's later pause: the plan skips the frames up to it.
    unsigned char *plan = static_cast<unsigned char *>(std::realloc(decode_plan, (size_t)m.to));
    if (!plan) exit_worker(0);
    std::memset(plan + nframes, 0, (size_t)(m.to - nframes));
    decode_plan = plan;
    nframes = m.to;
    worker.pause_at = m.to;
    return;
  }
  if (m.frames <= worker.pause_at || m.to < worker.pause_at) exit_worker(0);
  // Woken: it may take the processor as any process again.
  const struct sched_param policy = {};
  sched_setscheduler(0, SCHED_OTHER, &policy);
  const int pause = worker.pause_at;
  unsigned char *plan = resumed_plan(m, pause, worker.channel);
  if (!plan) exit_worker(0);
  const size_t sent = (size_t)(std::min(m.to, m.frames) - pause);
  for (int i = 1; i <= h.count; i++) {
    if (!Send_All(h.channel[i], &m, sizeof m) || !Send_All(h.channel[i], plan + pause, sent)) {
      End_Slice_Helpers();
      break;
    }
  }
  take_resume(m, plan);
  close(worker.channel);
  worker.channel = -1;
  worker.write_files = Output_Claims && (Worker_Files_Any_Name || pattern_numbers_files());
}

// In a slice helper at the worker's pause: the plan the worker was resumed
// with, sent on by it (the worker ended instead: so does the helper).
void follow_resume() {
  Resume_Message m;
  if (!Receive_All(slice_helpers.channel[0], &m, sizeof m) || m.frames <= worker.pause_at || m.to < worker.pause_at)
    exit_worker(0);
  unsigned char *plan = resumed_plan(m, worker.pause_at, slice_helpers.channel[0]);
  if (!plan) exit_worker(0);
  take_resume(m, plan);
}

bool early_wanted() {
  if (Early_Segments_Mode < 0 || !options_allow_segments() || Transport_Flag || !base.input_data ||
      input_mappings[0].data != base.input_data)
    return false;
  const int cores = Segment_Workers_Override > 0 ? Segment_Workers_Override : usable_cores();
  if (cores < MINIMUM_CORES) return false;
  if (Early_Segments_Mode > 0) return true;
  return base.input_size >= EARLY_MINIMUM_BYTES &&
         !File_Range_Cached(input_mappings[0].fd, 0, base.input_size);
}

// The frame count guessed after m frames: as many more per byte as so far.
int guess_frames(int m) {
  if (Early_Frame_Guess > 0) return Early_Frame_Guess;
  const int64_t at = picture_positions[m - 1].picture.block_pos;
  if (at <= 0 || base.input_size <= at) return 0;
  const double n = (double)m * (double)base.input_size / (double)at;
  return n < (1 << 29) ? (int)n : 0;
}

// ---------------------------------------------------------------------------
// Standby workers
// ---------------------------------------------------------------------------

// A standby worker's share: what run_worker takes, the state of the count
// it needs (frame count, targets, where its walk begins) and whether the
// count has ended (fresh_pass: it begins from the state the decoding pass
// begins with). The plan of frames [plan_from, plan_from + plan_count)
// follows, then the carried header fields (headers bytes) of the process
// that gives the share.
struct Assignment {
  int32_t from, to, later, walks_only, helpers, pause, frames, fresh_pass;
  int32_t targets[6];
  int32_t plan_from, plan_count;
  uint32_t headers;
  Walk_Start walk;
};

// In a fork of the main process during the count: the sockets of the
// other workers stay with the main process alone (a worker ends when its
// socket closes). `keep` is the child's own.
void close_channels_after_fork(int keep) {
  for (Early_Segment &e : Early_Segments)
    if (e.pid > 0 && e.channel >= 0 && e.channel != keep) close(e.channel);
  for (Standby_Worker &w : Standby_Workers)
    if (w.pid > 0 && w.channel >= 0 && w.channel != keep) close(w.channel);
}

// Forks a worker during the count with the socket pair to it: 0 in the
// child (its end pair[1]), its pid in the parent (its end pair[0]), < 0
// when the fork failed (the socket closed).
pid_t fork_during_count(const int pair[2]) {
  Hold_Start_Code_List(&base);
  const pid_t pid = fork();
  if (pid != 0) Resume_Start_Code_List(&base);
  if (pid == 0) {
    close(pair[0]);
    close_channels_after_fork(pair[1]);
    return 0;
  }
  close(pair[1]);
  if (pid < 0) close(pair[0]);
  return pid;
}

// A standby worker: its stores and buffers made ready, it waits for its
// share, then runs it as any worker (or ends when the socket closes).
[[noreturn]] void run_standby(int channel, std::FILE *log) {
  Start_Code_List_After_Fork(&base);
  Make_Premade_Stores();
  if (unsigned char *b = direct_buffer()) std::memset(b, 0, DIRECT_BUFFER);
  if (char *b = log_buffer()) std::memset(b, 0, LOG_BUFFER);
  Assignment a;
  if (!Receive_All(channel, &a, sizeof a) || a.frames < 1 || a.plan_from < 0 || a.plan_count < 0 ||
      a.plan_from > a.frames - a.plan_count)
    exit_worker(0);
  unsigned char *plan = static_cast<unsigned char *>(std::calloc((size_t)a.frames, 1));
  if (!plan || !Receive_All(channel, plan + a.plan_from, (size_t)a.plan_count)) exit_worker(0);
  std::string headers(a.headers, '\0');
  if (a.headers > (1u << 20) || !Receive_All(channel, headers.data(), headers.size()) ||
      !Restore_Carried_Headers(headers))
    exit_worker(0);
  decode_plan = plan;
  nframes = a.frames;
  std::memcpy(targetframe, a.targets, sizeof targetframe);
  if (a.fresh_pass) {
    // as the main process left it for the decoding pass
    Reset_Temporal_Reference_Tracking();
    gop_header.closed_gop = 0;
    base.mpeg2_syntax_flag = enhan.mpeg2_syntax_flag = 0;
    base.scalable_mode = enhan.scalable_mode = 0;
    Initialize_Decoder();
  }
  const bool early = a.pause != INT_MAX;
  if (!early) close(channel);
  run_worker(a.from, a.to, a.later, a.walks_only, log, a.helpers, a.pause, early ? channel : -1, &a.walk);
}

// Forks the standby workers (as many as fit beside the early workers).
void start_standby_workers(int count) {
  map_claims();
  for (int i = 0; i < count && i < STANDBY_WORKERS; i++) {
    Standby_Worker &w = Standby_Workers[i];
    int pair[2];
    w.log = new_record_file();
    if (!w.log) return;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      std::fclose(w.log);
      w.log = nullptr;
      return;
    }
    const pid_t pid = fork_during_count(pair);
    if (pid == 0) run_standby(pair[1], w.log);
    if (pid < 0) {
      std::fclose(w.log);
      w.log = nullptr;
      return;
    }
    w.pid = pid;
    w.channel = pair[0];
  }
}

int standbys_waiting() {
  int n = 0;
  for (const Standby_Worker &w : Standby_Workers) n += w.pid > 0 && w.channel >= 0;
  return n;
}

// Gives a waiting standby worker its share: its pid and record (pid 0
// when none is waiting or the share cannot be sent). An early share
// keeps the socket for the rest of its instructions (*channel).
pid_t assign_standby(const Assignment &a, const unsigned char *plan, std::FILE **log, int *channel) {
  for (Standby_Worker &w : Standby_Workers) {
    if (w.pid <= 0 || w.channel < 0) continue;
    const std::string headers = Carried_Headers();
    Assignment message = a;
    message.headers = (uint32_t)headers.size();
    const bool sent = Send_All(w.channel, &message, sizeof message) &&
                      Send_All(w.channel, plan, (size_t)a.plan_count) &&
                      Send_All(w.channel, headers.data(), headers.size());
    const pid_t pid = w.pid;
    if (!sent || a.pause == INT_MAX) {
      close(w.channel);
      if (channel) *channel = -1;
    } else if (channel) {
      *channel = w.channel;
    }
    w.channel = -1;
    if (!sent) continue;  // it ends; waited for with the unused ones
    *log = w.log;
    w.log = nullptr;
    w.pid = 0;
    Standby_Workers_Used++;
    return pid;
  }
  return 0;
}

// Ends a worker that waits on its socket: the socket closes, and it ends
// unused. Waits for it when `wait` (else later, at the next call).
void end_waiting_worker(int &pid, int &channel, std::FILE *&log, bool wait) {
  if (pid <= 0) return;
  if (channel >= 0) close(channel);
  channel = -1;
  if (!wait) return;
  int status;
  waitpid(pid, &status, 0);
  pid = 0;
  if (log) std::fclose(log);
  log = nullptr;
}

// Ends the standby workers that got no share.
void end_standby_workers(bool wait) {
  for (Standby_Worker &w : Standby_Workers) end_waiting_worker(w.pid, w.channel, w.log, wait);
}

// Slice helpers of the early worker of target k, whose plan up to its
// pause decodes `pictures` pictures.
int early_helpers(int k, int pictures) {
  if (Slice_Helpers_Override >= 0) return late_helpers(pictures);
  return k >= 3 ? late_helpers(pictures) : 0;
}

// Another early worker than k starts at frame `from`.
bool from_taken(int k, int from) {
  for (int j = 0; j < EARLY_SEGMENTS; j++)
    if (j != k && Early_Segments[j].pid > 0 && Early_Segments[j].from == from) return true;
  return false;
}

// The record of early worker e, the socket pair to it and the plan of
// `frames` frames (cleared) it takes: nullptr (nothing left open) when one
// of them cannot be had.
unsigned char *prepare_early_worker(Early_Segment &e, int pair[2], int frames) {
  map_claims();
  e.log = new_record_file();
  if (!e.log) return nullptr;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    if (unsigned char *plan = static_cast<unsigned char *>(std::calloc((size_t)frames, 1))) return plan;
    close(pair[0]);
    close(pair[1]);
  }
  std::fclose(e.log);
  e.log = nullptr;
  return nullptr;
}

// In the main process after the fork of early worker e (pid < 0: it
// failed): the plan given to the child goes, and e keeps the worker and
// its socket, or gives up its record.
void forked_early_worker(Early_Segment &e, pid_t pid, int channel, unsigned char *plan) {
  std::free(plan);
  if (pid < 0) {
    std::fclose(e.log);
    e.log = nullptr;
    return;
  }
  e.pid = pid;
  e.channel = channel;
}

// Starts the early worker of target k, to pause at frame `pause`, with m
// frames counted.
void start_early_worker(int k, int pause, int m) {
  Early_Segment &e = Early_Segments[k];
  int targets[6] = {1, -1, -1, -1, -1, -1};
  // The chain of a target at the pause is the guessed target's.
  if (k > 0) targets[k] = pause;
  e.plan.assign((size_t)m, 0);
  Plan_Decoding(picture_records, m, targets, e.plan.data());
  int from = 0;
  for (int a : Segment_Starts(picture_records, m, e.plan.data(), targets))
    if (a < pause) from = a;
  if (k > 0 && from == 0) return;  // the first target's segment
  if (from_taken(k, from)) return;
  e.from = from;
  e.pause = pause;
  e.plan.assign(e.plan.begin() + from, e.plan.begin() + pause);
  for (int &t : targets)
    if (t < from || t >= pause) t = -1;
  std::memcpy(e.targets, targets, sizeof targets);
  // The plan as the worker decodes by until its pause.
  int pair[2];
  unsigned char *plan = prepare_early_worker(e, pair, m);
  if (!plan) return;
  std::memcpy(plan + from, e.plan.data(), e.plan.size());
  // The late targets' workers start late: a standby worker, ready, takes
  // them when one is left beside the last frame's.
  if (k >= 3 && standbys_waiting() > 1) {
    Assignment a = {};
    a.from = from;
    a.to = INT_MAX;
    a.later = from > 0;
    a.helpers = early_helpers(k, (int)std::count(e.plan.begin(), e.plan.end(), 1));
    a.pause = pause;
    a.frames = m;
    std::memcpy(a.targets, targets, sizeof a.targets);
    a.plan_from = from;
    a.plan_count = (int32_t)e.plan.size();
    a.walk = walk_start(from);
    std::FILE *log = nullptr;
    int channel = -1;
    const pid_t taken = assign_standby(a, plan + from, &log, &channel);
    if (taken > 0) {
      std::free(plan);
      close(pair[0]);
      close(pair[1]);
      std::fclose(e.log);
      e.log = log;
      e.pid = taken;
      e.channel = channel;
      return;
    }
  }
  const pid_t pid = fork_during_count(pair);
  if (pid == 0) {
    Start_Code_List_After_Fork(&base);
    decode_plan = plan;
    std::memcpy(targetframe, targets, sizeof targetframe);
    run_worker(from, INT_MAX, from > 0, 0, e.log, early_helpers(k, 0), pause, pair[1]);
  }
  forked_early_worker(e, pid, pair[0], plan);
}

// Frames [from, to) lie in the sequence of frame from - 1: none begins one.
bool inside_sequence(int from, int to) {
  if (from < 1) return false;
  for (int i = from; i < to; i++)
    if (picture_records[i].sequence != picture_records[from - 1].sequence) return false;
  return true;
}

// Starts early walker k over frames [from, pause), with m frames counted,
// of which those before `settled` (> from) have their plan in `plan`: it
// decodes none of them from `from` on, and none of the frames counted
// begins a sequence.
void start_early_walker(int k, int from, int pause, int settled, int m,
                        const std::vector<unsigned char> &plan) {
  Early_Segment &e = Early_Segments[k];
  if (!inside_sequence(from, m) || from_taken(k, from)) return;
  for (int i = from; i < settled; i++)
    if (plan[(size_t)i]) return;
  e.from = from;
  e.pause = pause;
  e.walks = 1;
  e.plan.assign((size_t)(pause - from), 0);
  std::fill(e.targets, e.targets + 6, -1);
  // It walks with the plan skipping every frame up to its pause.
  int pair[2];
  unsigned char *walk_plan = prepare_early_worker(e, pair, pause);
  if (!walk_plan) return;
  const pid_t pid = fork_during_count(pair);
  if (pid == 0) {
    Start_Code_List_After_Fork(&base);
    decode_plan = walk_plan;
    nframes = pause;
    std::memcpy(targetframe, e.targets, sizeof targetframe);
    run_worker(from, INT_MAX, 1, 1, e.log, 0, pause, pair[1]);
  }
  forked_early_worker(e, pid, pair[0], walk_plan);
}

// The longest distance between intra frames among the m frames counted
// (from the newest one to the count's end for one not ended yet).
int longest_intra_gap(int m) {
  int gap = niframes > 0 ? m - iframes[niframes - 1] : m;
  for (int i = 1; i < niframes; i++) gap = std::max(gap, iframes[i] - iframes[i - 1]);
  return gap;
}

// Sends each early walker that the count has nearly reached, once, on to a
// little before the next target's chain may begin, as now guessed.
void extend_early_walkers(int m, const int targets[6], int slack) {
  for (int r = 0; r < EARLY_WALKERS; r++) {
    Early_Segment &e = Early_Segments[EARLY_DECODERS + r];
    if (e.pid <= 0 || e.extended || m < e.pause + EARLY_MARGIN) continue;
    e.extended = 1;
    const int pause = std::min(targets[r + 1] - slack - longest_intra_gap(m) - 1, e.from + LONGEST_EARLY_WALK);
    if (pause <= e.pause) continue;
    Resume_Message on = {};
    on.to = pause;
    if (!Send_All(e.channel, &on, sizeof on)) continue;
    e.pause = pause;
    e.plan.assign((size_t)(pause - e.from), 0);
  }
}

// For each segment of `starts`, the early worker that decodes its start
// as the real plan does (-1: none).
std::vector<int> match_early_workers(const std::vector<int> &starts) {
  std::vector<int> match(starts.size(), -1);
  for (int j = 0; j < EARLY_SEGMENTS; j++) {
    const Early_Segment &e = Early_Segments[j];
    if (e.pid <= 0) continue;
    const auto at = std::find(starts.begin(), starts.end(), e.from);
    if (at == starts.end() || e.pause >= nframes) continue;
    if (e.walks && !inside_sequence(e.from, e.pause)) continue;
    const size_t k = (size_t)(at - starts.begin());
    if (k + 1 < starts.size() && starts[k + 1] < e.pause) continue;
    if (std::memcmp(decode_plan + e.from, e.plan.data(), e.plan.size()) != 0) continue;
    bool same_targets = true;
    for (int i = 0; i < 6; i++) {
      const int t = targetframe[i];
      if (t >= e.from && t < e.pause && std::find(e.targets, e.targets + 6, t) == e.targets + 6)
        same_targets = false;
      if (e.targets[i] >= 0 && std::find(targetframe, targetframe + 6, e.targets[i]) == targetframe + 6)
        same_targets = false;
    }
    if (same_targets) match[k] = j;
  }
  return match;
}

// Sends an early worker the real plan of its segment, which ends at `to`.
// (A worker that has ended already, by an error before its pause, ended
// as the real one would.)
void resume(const Early_Segment &e, int to) {
  Resume_Message m;
  m.frames = nframes;
  m.to = to;
  for (int i = 0; i < 6; i++) m.targets[i] = targetframe[i];
  const int end = std::min(to, nframes);
  if (Send_All(e.channel, &m, sizeof m)) Send_All(e.channel, decode_plan + e.pause, (size_t)(end - e.pause));
  close(e.channel);
}

// Ends the early workers that were not resumed: their sockets close, and
// they end unused. Waits for them when `wait` (else later, at the next call).
void end_early_workers(bool wait) {
  for (Early_Segment &e : Early_Segments) end_waiting_worker(e.pid, e.channel, e.log, wait);
  if (wait && Output_Claims) {
    munmap(Output_Claims, OUTPUT_CLAIM_SLOTS * sizeof *Output_Claims);
    Output_Claims = nullptr;
  }
}

}  // namespace

void Segment_Counted(int m) {
  if (m == 1) {
    Early_Segments_Used = 0;
    Early_Walkers_Used = 0;
    for (Early_Segment &e : Early_Segments) {
      e = Early_Segment{};
      e.channel = -1;
    }
    Early_Segments_Decided = early_wanted() ? 1 : -1;
    Input_Pages_Undone_To = 0;
    for (Standby_Worker &w : Standby_Workers) w = Standby_Worker{0, -1, nullptr};
    Standby_Workers_Used = 0;
    if (Shared_Picture_Count) *Shared_Picture_Count = 0;
  }
  if (Early_Segments_Decided <= 0 || worker.active) return;
  // The count waits for the storage here: undoing the page tables of what
  // it has passed costs it nothing now, and the end of the program less.
  const int64_t passed = picture_positions[m - 1].picture.block_pos - UNDONE_MARGIN;
  if (passed - Input_Pages_Undone_To >= UNDONE_STEP)
    Input_Pages_Undone_To = Drop_Input_Pages(&base, Input_Pages_Undone_To, passed - Input_Pages_Undone_To);
  // Standby workers for the shares that start late, when the count has
  // read the first sequence header (the frame stores' geometry).
  if (m == STANDBY_AT) start_standby_workers(std::min(STANDBY_WORKERS, decoders_in_budget() - 3));
  const int n = guess_frames(m);
  if (n <= 0) return;
  int targets[6];
  Frame_Targets(n, targets);
  // A guess from the bytes may be a few frames off: the pause comes before
  // the frames the target may be.
  const int slack = Early_Frame_Guess > 0 ? 0 : 3 + n / 4000;
  // Within the memory budget of the decoding workers, one left for a
  // segment only the end of the count can start (the last frame's).
  // (a standby worker keeps the room of that segment; the late targets'
  // early workers are standby workers while two or more wait)
  int running = standbys_waiting();
  for (int k = 0; k < EARLY_DECODERS; k++) running += Early_Segments[k].pid > 0;
  const int room = decoders_in_budget() - (running > 0 && standbys_waiting() > 0 ? 0 : 1) - running;
  for (int k = 0, started = 0; k < EARLY_DECODERS; k++) {
    Early_Segment &e = Early_Segments[k];
    if (e.tried || (started >= room && !(k >= 3 && standbys_waiting() > 1))) continue;
    const int pause = k == 0 ? targets[0] + 1 : targets[k] - slack;
    if (pause < 2 || m < pause + EARLY_MARGIN) continue;
    e.tried = 1;
    start_early_worker(k, pause, m);
    started += e.pid > 0;
  }
  // A walker after each of the first five targets: from a little after the
  // frames its chain decodes to a little before the next target's chain may
  // begin (its intra frame as far before it as the longest distance between
  // intra frames seen so far). The count has to be well past its first
  // frame: the plan guessed over the frames counted so far ends them as if
  // the stream ended there, from the newest intra frame on, so only the
  // frames before that one are settled. Each walker takes a worker besides
  // the six segments of the targets.
  const int settled = niframes > 0 ? iframes[niframes - 1] : 0;
  for (int r = 0; r < EARLY_WALKERS; r++) {
    Early_Segment &e = Early_Segments[EARLY_DECODERS + r];
    if (e.tried || settled < targets[r] + slack + WALKER_LEAD) continue;
    e.tried = 1;
    const int cores = Segment_Workers_Override > 0 ? Segment_Workers_Override : usable_cores();
    if (r >= cores - 6) continue;
    std::vector<unsigned char> plan((size_t)m, 0);
    Plan_Decoding(picture_records, m, targets, plan.data());
    int last = std::max(targets[r], 0);
    for (int i = last; i < settled; i++)
      if (plan[(size_t)i]) last = i;
    const int from = last + 1 + slack;
    if (settled < from + EARLY_MARGIN) continue;
    const int gap = longest_intra_gap(m);
    // The guess of where that chain begins gets better as the count comes
    // nearer: the walker first pauses well before it, and is sent on from
    // there (extend_early_walkers).
    const int pause = std::min(from + (targets[r + 1] - slack - gap - 1 - from) * 9 / 10, from + LONGEST_EARLY_WALK);
    if (pause - from >= Shortest_Split_Walk) start_early_walker(EARLY_DECODERS + r, from, pause, settled, m, plan);
  }
  extend_early_walkers(m, targets, slack);
}

void Use_Early_Segments(int mode, int guess) {
  Early_Segments_Mode = mode;
  Early_Frame_Guess = guess;
}

int Early_Segments_Kept() { return Early_Segments_Used; }

int Early_Walkers_Kept() { return Early_Walkers_Used; }

void Use_Shortest_Split_Walk(int frames) { Shortest_Split_Walk = frames; }

void End_Early_Workers() {
  end_standby_workers(true);
  end_early_workers(true);
}

void Use_Slice_Helpers(int count) { Slice_Helpers_Override = count; }

int Standby_Workers_Given() { return Standby_Workers_Used; }

int Pictures_Shared_With_Helpers() { return Shared_Picture_Count ? (int)*Shared_Picture_Count : 0; }

void Use_Sequential_Decoding_Only(int on) { Sequential_Decoding_Only = on; }

void Use_Segment_Workers(int count) { Segment_Workers_Override = count; }

void Discard_Segment_Records(int on) { Segment_Records_Discarded = on; }

void Let_Workers_Write_Any_Name(int on) { Worker_Files_Any_Name = on; }

void Limit_Worker_File_Room(long long bytes) { Worker_File_Room = bytes; }

void End_Segment_Worker(int status) {
  End_Slice_Helpers();
  // A file left unfinished: the record holds what was written of it.
  if (worker.direct_fd >= 0) direct_to_record();
  end_data_entry();
  std::fflush(worker.log);
  exit_worker(status);
}

void Segment_Worker_Unsafe() {
  put_entry(REC_UNSAFE, nullptr, 0);
  finish_worker(0);
}

void Segment_At_Frame(int n, int sequence_framenum, int leading_anchors) {
  if (!worker.active) return;
  // A helper follows the worker while it decodes, through its pause.
  if (Is_Slice_Helper()) {
    if (n >= worker.pause_at) follow_resume();
    if (n >= worker.stop_at) End_Slice_Helpers();
    return;
  }
  if (!worker.live && n >= worker.live_from) {
    worker.live = 1;
    worker.first_intra = sequence_framenum != 0;
    const std::string s = Decoder_State(n, sequence_framenum, leading_anchors);
    put_entry(REC_START, s.data(), s.size());
  }
  if (n >= worker.pause_at) resume_early_worker(true);
  if (n >= worker.stop_at) {
    const std::string s = Decoder_State(n, sequence_framenum, leading_anchors);
    put_entry(REC_END, s.data(), s.size());
    finish_worker(0);
  }
}

void Segment_Picture_Decoded(int n) {
  if (!worker.active || Is_Slice_Helper()) return;
  // A walker's frame stores were not prepared for pictures.
  if (worker.stores_unused) {
    put_entry(REC_UNSAFE, nullptr, 0);
    finish_worker(0);
  }
  if (!worker.check_pictures) return;
  const bool whole = coverage.in_order && coverage.next_address == coverage.count;
  // The first frame of a segment inside a sequence is intra-coded: its
  // store held a picture of the part before it.
  const bool first = n == worker.live_from && worker.first_intra;
  if (!whole || (first && !coverage.all_intra)) {
    put_entry(REC_UNSAFE, nullptr, 0);
    finish_worker(0);
  }
}

namespace {

// Decode_Segments but for the end of the program: exit_status becomes the
// status the program ends with after the replay (-1: it goes on).
int decode_segments(int &exit_status) {
  exit_status = -1;
  Segmented_Decoding_Outcome = SEGMENTS_DECLINED;
  if (!segments_allowed()) return 0;
  std::vector<int> starts = Segment_Starts(picture_records, nframes, decode_plan, targetframe);
  // Below four cores the workers, each walking its share and the main
  // process replaying them, gain too little over the sequential pass.
  int workers = Segment_Workers_Override > 0 ? Segment_Workers_Override : usable_cores();
  if (workers < MINIMUM_CORES) return 0;
  starts = Thin_Segment_Starts(starts, std::min(workers, decoders_in_budget()));
  // The splits only walk.
  workers = std::min(workers, workers_in_budget((int)starts.size()));
  if (picture_positions) {
    std::vector<int64_t> position((size_t)nframes);
    for (int i = 0; i < nframes; i++) position[(size_t)i] = Video_Offset(picture_positions[i].picture);
    // The early walkers' first frames, where they may take over.
    std::vector<int> walkers;
    for (int j = EARLY_DECODERS; j < EARLY_SEGMENTS; j++)
      if (Early_Segments[j].pid > 0) walkers.push_back(Early_Segments[j].from);
    starts = Split_Long_Segments(starts, picture_records, nframes, decode_plan, position, workers, walkers,
                                 Shortest_Split_Walk);
  }
  const int count = (int)starts.size();
  if (count < 2) return 0;
  // Longest work first: the workers that decode start before those that walk.
  std::vector<int> order((size_t)count);
  std::vector<int> decodes((size_t)count);
  for (int k = 0; k < count; k++) {
    order[(size_t)k] = k;
    decodes[(size_t)k] = decoded_in(starts[(size_t)k], k + 1 < count ? starts[(size_t)k + 1] : nframes);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return decodes[(size_t)a] > decodes[(size_t)b]; });

  // No thread of the start-code list may run at the fork: a worker would
  // wait for a share it was listing.
  Complete_Start_Code_List(&base);
  // Each fork copies the page tables of this process's private memory:
  // what the count no longer needs goes back first.
  Transport_Release_Listing_Aids(&base);
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  std::vector<Record> records((size_t)count);
  std::vector<pid_t> pids((size_t)count, -1);
  map_claims();
  bool started = true;
  // Early workers whose guessed plan holds take their segments first.
  std::vector<int> early = match_early_workers(starts);
  for (int k = 0; k < count; k++) {
    if (early[(size_t)k] < 0) continue;
    Early_Segment &e = Early_Segments[early[(size_t)k]];
    const int to = k + 1 < count ? starts[(size_t)k + 1] : INT_MAX;
    resume(e, to);
    records[(size_t)k].file = e.log;
    pids[(size_t)k] = e.pid;
    e.log = nullptr;
    e.pid = 0;
    Early_Segments_Used++;
    Early_Walkers_Used += e.walks;
  }
  end_early_workers(false);
  // Standby workers, ready, take the shares that decode, the last first.
  for (int k = count - 1; k >= 0 && standbys_waiting() > 0; k--) {
    if (early[(size_t)k] >= 0 || decodes[(size_t)k] == 0) continue;
    const int to = k + 1 < count ? starts[(size_t)k + 1] : INT_MAX;
    Assignment a = {};
    a.from = starts[(size_t)k];
    a.to = to;
    a.later = k > 0;
    a.helpers = late_helpers(decodes[(size_t)k]);
    a.pause = INT_MAX;
    a.frames = nframes;
    a.fresh_pass = 1;
    std::memcpy(a.targets, targetframe, sizeof a.targets);
    a.plan_from = a.from;
    a.plan_count = std::min(to, nframes) - a.from;
    a.walk = walk_start(a.from);
    std::FILE *log = nullptr;
    const pid_t pid = assign_standby(a, decode_plan + a.from, &log, nullptr);
    if (pid <= 0) break;
    records[(size_t)k].file = log;
    pids[(size_t)k] = pid;
    early[(size_t)k] = EARLY_SEGMENTS;  // (not forked below)
  }
  end_standby_workers(false);
  for (int i = 0; i < count && started; i++) {
    const int k = order[(size_t)i];
    if (early[(size_t)k] >= 0) continue;
    records[k].file = new_record_file();
    if (!records[k].file) {
      started = false;
      break;
    }
    const int to = k + 1 < count ? starts[k + 1] : INT_MAX;
    const pid_t pid = fork();
    const int walks_only = k + 1 < count && decodes[(size_t)k] == 0;
    if (pid == 0) run_worker(starts[k], to, k > 0, walks_only, records[k].file, late_helpers(decodes[(size_t)k]));
    if (pid < 0) started = false;
    pids[k] = pid;
  }
  // The workers read the input now: its page tables here are undone while
  // they run rather than at the end, a piece at a time whenever this process
  // would wait for one, so that it is free to write each accepted record's
  // files as soon as its worker has ended.
  int64_t undone = Input_Pages_Undone_To;  // where the next piece starts; -1: all undone
  auto wait_for = [&undone](pid_t pid, int *status) {
    while (undone >= 0) {
      const pid_t r = waitpid(pid, status, WNOHANG);
      if (r != 0) return r;
      const int64_t end = Drop_Input_Pages(&base, undone, 8 << 20);
      undone = end > undone ? end : -1;
    }
    return waitpid(pid, status, 0);
  };

  // Wait in segment order; decide how far the records hold.
  int accepted = 0;       // records to replay
  int final_status = -1;  // >= 0: the program ends with it after them
  bool usable = started;
  // Files of accepted records are written as soon as each is accepted; the
  // replay writes them from files_from[k] on.
  std::vector<size_t> files_from((size_t)count, 0);
  std::vector<std::string> created;  // files written ahead that did not exist
  bool ahead = true;
  for (int k = 0; k < count; k++) {
    if (pids[k] <= 0) continue;
    int status = 0;
    if (usable && final_status < 0) {
      wait_for(pids[k], &status);
      pids[k] = -1;
    } else {
      kill(pids[k], SIGKILL);
      waitpid(pids[k], &status, 0);
      pids[k] = -1;
      index_record(records[k]);  // for the files it wrote
      continue;
    }
    Record &r = records[k];
    index_record(r);
    if (!WIFEXITED(status) || r.broken || r.unsafe) {
      usable = false;
      continue;
    }
    const int code = WEXITSTATUS(status);
    if (k > 0 && (r.start.empty() || r.start != records[k - 1].end)) {
      usable = false;
      continue;
    }
    if (code == SETUP_FAILED) {
      usable = false;
    } else if (code != 0) {
      // Ended by an error inside its share: so does the sequential pass.
      accepted = k + 1;
      final_status = code;
    } else if (!r.end.empty()) {
      if (k == count - 1) usable = false;
      accepted = k + 1;
    } else if (r.ended) {
      if (k != count - 1) usable = false;
      accepted = k + 1;
    } else {
      usable = false;
    }
    if (usable && ahead && accepted == k + 1) {
      files_from[k] = write_files_ahead(r, created);
      ahead = files_from[k] == r.entries.size();
    }
  }

  int done = 0;
  Segmented_Decoding_Outcome = SEGMENTS_DISCARDED;
  std::vector<Worker_File> kept;  // files written by the workers of the replayed records
  if (usable && !Segment_Records_Discarded && (final_status >= 0 || accepted == count) &&
      list_worker_files(records, accepted, kept)) {
    Segmented_Decoding_Outcome = SEGMENTS_EMITTED;
    // Files of records after the one that ends the program are not the
    // sequential pass's.
    for (int k = accepted; k < count; k++)
      for (const Worker_File &f : records[(size_t)k].written) remove_worker_file(f);
    // Those of the replayed records go when the replay ends the program
    // before it reaches them.
    Unreached_Worker_Files.assign(kept.rbegin(), kept.rend());
    if (!Unreached_Removal_Registered) {
      Unreached_Removal_Registered = 1;
      std::atexit(remove_unreached_files);
    }
    for (int k = 0; k < accepted; k++) replay(records[k], files_from[k]);
    Unreached_Worker_Files.clear();
    done = 1;
  } else {
    for (Record &r : records)
      for (const Worker_File &f : r.written) remove_worker_file(f);
  }
  for (Record &r : records) release_record(r);
  if (Output_Claims) munmap(Output_Claims, OUTPUT_CLAIM_SLOTS * sizeof *Output_Claims);
  Output_Claims = nullptr;
  if (!done)
    for (const std::string &name : created) unlink(name.c_str());
  if (done) exit_status = final_status;
  return done;
}

}  // namespace

int Decode_Segments() {
  int exit_status;
  Early_Segments_Used = 0;
  Early_Walkers_Used = 0;
  const int done = decode_segments(exit_status);
  end_standby_workers(true);
  end_early_workers(true);
  // Only once the segments' bookkeeping is gone: exit does not unwind.
  if (exit_status >= 0) exit(exit_status);
  return done;
}

bool Send_All(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t w = send(fd, p, size, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    size -= (size_t)w;
  }
  return true;
}

bool Receive_All(int fd, void *data, size_t size) {
  char *p = static_cast<char *>(data);
  while (size > 0) {
    const ssize_t r = read(fd, p, size);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    size -= (size_t)r;
  }
  return true;
}
