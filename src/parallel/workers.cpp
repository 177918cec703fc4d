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
#include "output/store.h"
#include "parallel/parallel.h"
#include "parallel/segments_internal.h"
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
  if (!worker.data_open) return;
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
  end_data_entry();
  put_head(kind, size);
  if (size) std::fwrite(data, 1, size, worker.log);
}

void put_data(const unsigned char *bytes, size_t count) {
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
  if (worker.live) put_entry(REC_STDOUT, text, size);
  return (ssize_t)size;
}

ssize_t capture_stderr(void *, const char *text, size_t size) {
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

void sink_open(const char *name) {
  if (!worker.live) return;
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

// Places the reader at the sequence header that governs frame `from`, and
// tells where the walk stands there: the frame number of the first frame
// after it, that frame's place in its sequence and the anchor frames of the
// sequence before it. False when the index
// has no such header or the reader cannot be placed (the walk then starts
// from the beginning).
bool seek_before(int from, int *n, int *sequence_framenum, int *anchors, int *in_sequence) {
  if (!picture_positions || !header_positions || from >= nframes) return false;
  const int header = picture_positions[from].sequence_header;
  if (header < 0 || header >= nheader_positions) return false;
  int first = from;
  while (first > 0 && picture_positions[first - 1].sequence_header == header) first--;
  int start = first;
  while (start > 0 && picture_records[start - 1].sequence == picture_records[first].sequence) start--;
  if (Seek_Reader(&base, header_positions[header]) != 0) return false;
  *n = first;
  *sequence_framenum = first - start;
  *anchors = 0;
  for (int i = start; i < first; i++)
    if (picture_records[i].picture_coding_type != PCT_B) ++*anchors;
  *in_sequence = first != start;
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
[[noreturn]] void run_worker(int from, int to, int later, int walks_only, std::FILE *log,
                             int pause = INT_MAX, int channel = -1) {
  worker = Segment_Worker{};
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
  static unsigned char *direct_buffer = static_cast<unsigned char *>(std::malloc(DIRECT_BUFFER));
  worker.direct_buffer = direct_buffer;
  // An early worker's files go through its record until it knows the plan
  // holds: the count may yet end the program.
  worker.write_files =
      channel < 0 && Output_Claims && (Worker_Files_Any_Name || pattern_numbers_files());
  // Written files pass through the record: large writes into it (with a
  // buffer of its own: given none, the C library takes the file's block
  // size, 4 KB, whatever size is asked for).
  static char *log_buffer = static_cast<char *>(std::malloc(LOG_BUFFER));
  if (log_buffer) setvbuf(log, log_buffer, _IOFBF, LOG_BUFFER);
  // What the main process had buffered for standard output is its own to write.
  __fpurge(stdout);
  if (!capture_output() || !reopen_input()) finish_worker(SETUP_FAILED);
  int n = 0, sequence_framenum = 0, anchors = 0, in_sequence = 0;
  if (from > 0 && seek_before(from, &n, &sequence_framenum, &anchors, &in_sequence))
    Decode_Bitstream_From(n, sequence_framenum, anchors, in_sequence);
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

// ---------------------------------------------------------------------------
// Early segments
// ---------------------------------------------------------------------------

// Frames counted beyond a pause before its worker starts: the records
// before the pause are then final, and the plan there is the one the guess
// gives.
constexpr int EARLY_MARGIN = 4;
// On smaller inputs the count ends too soon for early workers to gain.
constexpr int64_t EARLY_MINIMUM_BYTES = 64ll << 20;

// What resumes an early worker: the real frame count, the frame its share
// ends at and the targets; then the plan of frames [pause, min(to, frames)).
struct Resume_Message {
  int32_t frames, to;
  int32_t targets[6];
};

bool send_all(int fd, const void *data, size_t size) {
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

bool receive_all(int fd, void *data, size_t size) {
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

void map_claims() {
  if (Output_Claims) return;
  void *claims = mmap(nullptr, OUTPUT_CLAIM_SLOTS * sizeof *Output_Claims, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  Output_Claims = claims == MAP_FAILED ? nullptr : static_cast<unsigned long long *>(claims);
}

// In an early worker at its pause: the real plan, after which it goes on
// as any worker of its segment; the main process closing the socket
// instead (its guess did not hold) ends it with nothing to tell.
void resume_early_worker() {
  Resume_Message m;
  if (!receive_all(worker.channel, &m, sizeof m) || m.frames <= worker.pause_at ||
      m.to <= worker.pause_at)
    exit_worker(0);
  unsigned char *plan = static_cast<unsigned char *>(std::calloc((size_t)m.frames, 1));
  const int end = std::min(m.to, m.frames);
  if (!plan || !receive_all(worker.channel, plan + worker.pause_at, (size_t)(end - worker.pause_at)))
    exit_worker(0);
  std::free(decode_plan);
  decode_plan = plan;
  nframes = m.frames;
  std::memcpy(targetframe, m.targets, sizeof targetframe);
  worker.stop_at = m.to;
  worker.pause_at = INT_MAX;
  close(worker.channel);
  worker.channel = -1;
  worker.write_files = Output_Claims && (Worker_Files_Any_Name || pattern_numbers_files());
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
  for (int j = 0; j < EARLY_SEGMENTS; j++)
    if (j != k && Early_Segments[j].pid > 0 && Early_Segments[j].from == from) return;
  e.from = from;
  e.pause = pause;
  e.plan.assign(e.plan.begin() + from, e.plan.begin() + pause);
  for (int &t : targets)
    if (t < from || t >= pause) t = -1;
  std::memcpy(e.targets, targets, sizeof targets);
  map_claims();
  int pair[2];
  e.log = new_record_file();
  if (!e.log) return;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::fclose(e.log);
    e.log = nullptr;
    return;
  }
  // The plan as the worker decodes by until its pause.
  unsigned char *plan = static_cast<unsigned char *>(std::calloc((size_t)m, 1));
  if (!plan) {
    close(pair[0]);
    close(pair[1]);
    std::fclose(e.log);
    e.log = nullptr;
    return;
  }
  std::memcpy(plan + from, e.plan.data(), e.plan.size());
  Hold_Start_Code_List(&base);
  const pid_t pid = fork();
  if (pid != 0) Resume_Start_Code_List(&base);
  if (pid == 0) {
    close(pair[0]);
    for (int j = 0; j < EARLY_SEGMENTS; j++)
      if (j != k && Early_Segments[j].pid > 0) close(Early_Segments[j].channel);
    Start_Code_List_After_Fork(&base);
    decode_plan = plan;
    std::memcpy(targetframe, targets, sizeof targetframe);
    run_worker(from, INT_MAX, from > 0, 0, e.log, pause, pair[1]);
  }
  std::free(plan);
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    std::fclose(e.log);
    e.log = nullptr;
    return;
  }
  e.pid = pid;
  e.channel = pair[0];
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
    const size_t k = (size_t)(at - starts.begin());
    if (k + 1 < starts.size() && starts[k + 1] <= e.pause) continue;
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
  if (send_all(e.channel, &m, sizeof m)) send_all(e.channel, decode_plan + e.pause, (size_t)(end - e.pause));
  close(e.channel);
}

// Ends the early workers that were not resumed: their sockets close, and
// they end unused. Waits for them when `wait` (else later, at the next call).
void end_early_workers(bool wait) {
  for (Early_Segment &e : Early_Segments) {
    if (e.pid <= 0) continue;
    if (e.channel >= 0) close(e.channel);
    e.channel = -1;
    if (!wait) continue;
    int status;
    waitpid(e.pid, &status, 0);
    e.pid = 0;
    if (e.log) std::fclose(e.log);
    e.log = nullptr;
  }
  if (wait && Output_Claims) {
    munmap(Output_Claims, OUTPUT_CLAIM_SLOTS * sizeof *Output_Claims);
    Output_Claims = nullptr;
  }
}

}  // namespace

void Segment_Counted(int m) {
  if (m == 1) {
    Early_Segments_Used = 0;
    for (Early_Segment &e : Early_Segments) {
      e = Early_Segment{};
      e.channel = -1;
    }
    Early_Segments_Decided = early_wanted() ? 1 : -1;
  }
  if (Early_Segments_Decided <= 0 || worker.active) return;
  const int n = guess_frames(m);
  if (n <= 0) return;
  int targets[6];
  Frame_Targets(n, targets);
  // A guess from the bytes may be a few frames off: the pause comes before
  // the frames the target may be.
  const int slack = Early_Frame_Guess > 0 ? 0 : 3 + n / 4000;
  // Within the memory budget of the decoding workers, one left for a
  // segment only the end of the count can start (the last frame's).
  int running = 0;
  for (const Early_Segment &e : Early_Segments) running += e.pid > 0;
  const int room = decoders_in_budget() - 1 - running;
  for (int k = 0, started = 0; k < EARLY_SEGMENTS && started < room; k++) {
    Early_Segment &e = Early_Segments[k];
    if (e.tried) continue;
    const int pause = k == 0 ? targets[0] + 1 : targets[k] - slack;
    if (pause < 2 || m < pause + EARLY_MARGIN) continue;
    e.tried = 1;
    start_early_worker(k, pause, m);
    started += e.pid > 0;
  }
}

void Use_Early_Segments(int mode, int guess) {
  Early_Segments_Mode = mode;
  Early_Frame_Guess = guess;
}

int Early_Segments_Kept() { return Early_Segments_Used; }

void End_Early_Workers() { end_early_workers(true); }

void Use_Sequential_Decoding_Only(int on) { Sequential_Decoding_Only = on; }

void Use_Segment_Workers(int count) { Segment_Workers_Override = count; }

void Discard_Segment_Records(int on) { Segment_Records_Discarded = on; }

void Let_Workers_Write_Any_Name(int on) { Worker_Files_Any_Name = on; }

void Limit_Worker_File_Room(long long bytes) { Worker_File_Room = bytes; }

void End_Segment_Worker(int status) {
  // A file left unfinished: the record holds what was written of it.
  if (worker.direct_fd >= 0) direct_to_record();
  end_data_entry();
  std::fflush(worker.log);
  exit_worker(status);
}

void Segment_At_Frame(int n, int sequence_framenum, int leading_anchors) {
  if (!worker.active) return;
  if (!worker.live && n >= worker.live_from) {
    worker.live = 1;
    worker.first_intra = sequence_framenum != 0;
    const std::string s = Decoder_State(n, sequence_framenum, leading_anchors);
    put_entry(REC_START, s.data(), s.size());
  }
  if (n >= worker.pause_at) resume_early_worker();
  if (n >= worker.stop_at) {
    const std::string s = Decoder_State(n, sequence_framenum, leading_anchors);
    put_entry(REC_END, s.data(), s.size());
    finish_worker(0);
  }
}

void Segment_Picture_Decoded(int n) {
  if (!worker.active) return;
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
    starts = Split_Long_Segments(starts, picture_records, nframes, decode_plan, position, workers);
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
  }
  end_early_workers(false);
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
    if (pid == 0) run_worker(starts[k], to, k > 0, walks_only, records[k].file);
    if (pid < 0) started = false;
    pids[k] = pid;
  }
  // The workers read the input now: its page tables here are undone while
  // they run rather than at the end, a piece at a time whenever this process
  // would wait for one, so that it is free to write each accepted record's
  // files as soon as its worker has ended.
  int64_t undone = 0;  // where the next piece starts; -1: all undone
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
  const int done = decode_segments(exit_status);
  end_early_workers(true);
  // Only once the segments' bookkeeping is gone: exit does not unwind.
  if (exit_status >= 0) exit(exit_status);
  return done;
}
