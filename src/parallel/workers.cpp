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
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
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
};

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

void sink_open(const char *name) {
  if (worker.live) put_entry(REC_OPEN, name, std::strlen(name));
}
void sink_write(const unsigned char *bytes, size_t count) {
  if (worker.live) put_data(bytes, count);
}
void sink_close() {
  if (worker.live) put_entry(REC_CLOSE, nullptr, 0);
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

[[noreturn]] void run_worker(int from, int to, int later, int walks_only, std::FILE *log) {
  worker = Segment_Worker{};
  worker.active = 1;
  worker.stores_unused = walks_only;
  worker.live = from == 0;
  worker.live_from = from;
  worker.stop_at = to;
  worker.check_pictures = later;
  worker.log = log;
  // Written files pass through the record: large writes into it.
  setvbuf(log, nullptr, _IOFBF, 1 << 18);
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
};

struct Record {
  std::FILE *file = nullptr;
  const unsigned char *bytes = nullptr;  // the record, mapped
  size_t length = 0;
  std::vector<Entry> entries;
  std::string start, end;  // decoder states (empty when absent)
  bool ended = false, unsafe = false, broken = false;
};

// Maps the record a worker has written and lists its entries.
void index_record(Record &r) {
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
    at += e.size;
    r.entries.push_back(e);
    const std::string text(reinterpret_cast<const char *>(e.data), e.size);
    if (e.kind == REC_START) r.start = text;
    if (e.kind == REC_END) r.end = text;
    if (e.kind == REC_ENDED) r.ended = true;
    if (e.kind == REC_UNSAFE) r.unsafe = true;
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
    const std::string name(reinterpret_cast<const char *>(r.entries[i].data), r.entries[i].size);
    bool is_new = false;
    const bool written =
        Try_Write_Output_File(name.c_str(), fileno(r.file), parts.data(), parts.size(), &is_new);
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
  for (size_t i = 0; i < r.entries.size(); i++) {
    const Entry &e = r.entries[i];
    const bool files = i >= files_from;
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

bool segments_allowed() {
  return files_unlimited() && !Sequential_Decoding_Only && !Verbose_Flag && !Trace_Flag && !Two_Streams &&
         !Ersatz_Flag && !lower_layer_given() &&
         !Decode_All_Pictures && nframes >= 2 && decode_plan && regular_input() && plain_records();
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

}  // namespace

void Use_Sequential_Decoding_Only(int on) { Sequential_Decoding_Only = on; }

void Use_Segment_Workers(int count) { Segment_Workers_Override = count; }

void End_Segment_Worker(int status) {
  end_data_entry();
  std::fflush(worker.log);
  _exit(status);
}

void Segment_At_Frame(int n, int sequence_framenum, int leading_anchors) {
  if (!worker.active) return;
  if (!worker.live && n >= worker.live_from) {
    worker.live = 1;
    worker.first_intra = sequence_framenum != 0;
    const std::string s = Decoder_State(n, sequence_framenum, leading_anchors);
    put_entry(REC_START, s.data(), s.size());
  }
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
  bool started = true;
  for (int i = 0; i < count && started; i++) {
    const int k = order[(size_t)i];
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
  if (usable && (final_status >= 0 || accepted == count)) {
    Segmented_Decoding_Outcome = SEGMENTS_EMITTED;
    for (int k = 0; k < accepted; k++) replay(records[k], files_from[k]);
    done = 1;
  }
  for (Record &r : records) release_record(r);
  if (!done)
    for (const std::string &name : created) unlink(name.c_str());
  if (done) exit_status = final_status;
  return done;
}

}  // namespace

int Decode_Segments() {
  int exit_status;
  const int done = decode_segments(exit_status);
  // Only once the segments' bookkeeping is gone: exit does not unwind.
  if (exit_status >= 0) exit(exit_status);
  return done;
}
