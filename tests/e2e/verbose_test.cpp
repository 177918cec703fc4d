// The -v2 header report against an independent parse of the same streams:
// for every fixture stream with a header trace made by ffmpeg's
// trace_headers filter (tests/fixtures/<name>.trace_headers.txt), the
// program's report must name the same headers in the same order and agree
// on every field that both name, and on the byte offset of every header
// that starts one of ffmpeg's packets.
// std::regex as GCC 12 instantiates it trips a false -Wmaybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Header {
  std::string kind;                    // as the program names it, e.g. "picture header"
  std::map<std::string, long> fields;  // by ffmpeg's field name
  long byte = -1;                      // start code offset, -1 when not known
  int line = 0;                        // where it came from, for messages
};

// ---------------------------------------------------------------------------
// The program's report
// ---------------------------------------------------------------------------

// Field names of the report, by header kind, and the name ffmpeg gives the
// same field. Fields not listed are not compared.
const std::map<std::string, std::map<std::string, std::string>> &report_names() {
  static const std::map<std::string, std::map<std::string, std::string>> names = {
      {"sequence header",
       {{"horizontal_size", "horizontal_size_value"},
        {"vertical_size", "vertical_size_value"},
        {"aspect_ratio_information", "aspect_ratio_information"},
        {"frame_rate_code", "frame_rate_code"},
        {"bit_rate_value", "bit_rate_value"},
        {"vbv_buffer_size", "vbv_buffer_size_value"},
        {"constrained_parameters_flag", "constrained_parameters_flag"},
        {"load_intra_quantizer_matrix", "load_intra_quantiser_matrix"},
        {"load_non_intra_quantizer_matrix", "load_non_intra_quantiser_matrix"}}},
      {"sequence extension",
       {{"profile_and_level_indication", "profile_and_level_indication"},
        {"profile", "profile"},  // derived on the ffmpeg side
        {"level", "level"},
        {"progressive_sequence", "progressive_sequence"},
        {"chroma_format", "chroma_format"},
        {"horizontal_size_extension", "horizontal_size_extension"},
        {"vertical_size_extension", "vertical_size_extension"},
        {"bit_rate_extension", "bit_rate_extension"},
        {"vbv_buffer_size_extension", "vbv_buffer_size_extension"},
        {"low_delay", "low_delay"},
        {"frame_rate_extension_n", "frame_rate_extension_n"},
        {"frame_rate_extension_d", "frame_rate_extension_d"}}},
      {"sequence display extension",
       {{"video_format", "video_format"},
        {"color_description", "colour_description"},
        {"color_primaries", "colour_primaries"},
        {"transfer_characteristics", "transfer_characteristics"},
        {"matrix_coefficients", "matrix_coefficients"},
        {"display_horizontal_size", "display_horizontal_size"},
        {"display_vertical_size", "display_vertical_size"}}},
      {"quant matrix extension",
       {{"load_intra_quantizer_matrix", "load_intra_quantiser_matrix"},
        {"load_non_intra_quantizer_matrix", "load_non_intra_quantiser_matrix"},
        {"load_chroma_intra_quantizer_matrix", "load_chroma_intra_quantiser_matrix"},
        {"load_chroma_non_intra_quantizer_matrix", "load_chroma_non_intra_quantiser_matrix"}}},
      {"sequence scalable extension",
       {{"scalable_mode", "scalable_mode"},
        {"layer_id", "layer_id"},
        {"lower_layer_prediction_horiontal_size", "lower_layer_prediction_horizontal_size"},
        {"lower_layer_prediction_vertical_size", "lower_layer_prediction_vertical_size"},
        {"horizontal_subsampling_factor_m", "horizontal_subsampling_factor_m"},
        {"horizontal_subsampling_factor_n", "horizontal_subsampling_factor_n"},
        {"vertical_subsampling_factor_m", "vertical_subsampling_factor_m"},
        {"vertical_subsampling_factor_n", "vertical_subsampling_factor_n"}}},
      {"group of pictures",
       {{"drop_flag", "drop_frame_flag"},  // split out of ffmpeg's time_code
        {"timecode_hours", "time_code_hours"},
        {"timecode_minutes", "time_code_minutes"},
        {"timecode_seconds", "time_code_seconds"},
        {"timecode_pictures", "time_code_pictures"},
        {"closed_gop", "closed_gop"},
        {"broken_link", "broken_link"}}},
      {"picture header",
       {{"temporal_reference", "temporal_reference"},
        {"picture_coding_type", "picture_coding_type"},
        {"vbv_delay", "vbv_delay"},
        {"full_pel_forward_vector", "full_pel_forward_vector"},
        {"forward_f_code", "forward_f_code"},
        {"full_pel_backward_vector", "full_pel_backward_vector"},
        {"backward_f_code", "backward_f_code"}}},
      {"picture coding extension",
       {{"forward horizontal f_code", "f_code[0][0]"},
        {"forward vertical f_code", "f_code[0][1]"},
        {"backward horizontal f_code", "f_code[1][0]"},
        {"backward_vertical f_code", "f_code[1][1]"},
        {"intra_dc_precision", "intra_dc_precision"},
        {"picture_structure", "picture_structure"},
        {"top_field_first", "top_field_first"},
        {"frame_pred_frame_dct", "frame_pred_frame_dct"},
        {"concealment_motion_vectors", "concealment_motion_vectors"},
        {"q_scale_type", "q_scale_type"},
        {"intra_vlc_format", "intra_vlc_format"},
        {"alternate_scan", "alternate_scan"},
        {"repeat_first_field", "repeat_first_field"},
        {"chroma_420_type", "chroma_420_type"},
        {"progressive_frame", "progressive_frame"},
        {"composite_display_flag", "composite_display_flag"},
        {"v_axis", "v_axis"},
        {"field_sequence", "field_sequence"},
        {"sub_carrier", "sub_carrier"},
        {"burst_amplitude", "burst_amplitude"},
        {"sub_carrier_phase", "sub_carrier_phase"}}},
      {"picture display extension",
       {{"frame_center_horizontal_offset[0]", "frame_centre_horizontal_offset[0]"},
        {"frame_center_vertical_offset[0]", "frame_centre_vertical_offset[0]"},
        {"frame_center_horizontal_offset[1]", "frame_centre_horizontal_offset[1]"},
        {"frame_center_vertical_offset[1]", "frame_centre_vertical_offset[1]"},
        {"frame_center_horizontal_offset[2]", "frame_centre_horizontal_offset[2]"},
        {"frame_center_vertical_offset[2]", "frame_centre_vertical_offset[2]"}}},
      {"picture spatial scalable extension",
       {{"lower_layer_temporal_reference", "lower_layer_temporal_reference"},
        {"lower_layer_horizontal_offset", "lower_layer_horizontal_offset"},
        {"lower_layer_vertical_offset", "lower_layer_vertical_offset"},
        {"spatial_temporal_weight_code_table_index", "spatial_temporal_weight_code_table_index"},
        {"lower_layer_progressive_frame", "lower_layer_progressive_frame"},
        {"lower_layer_deinterlaced_field_select", "lower_layer_deinterlaced_field_select"}}},
      {"copyright_extension",
       {{"copyright_flag", "copyright_flag"},
        {"copyright_identifier", "copyright_identifier"},
        {"original_or_copy", "original_or_copy"},
        {"copyright_number_1", "copyright_number_1"},
        {"copyright_number_2", "copyright_number_2"},
        {"copyright_number_3", "copyright_number_3"}}},
      {"user data", {}},
  };
  return names;
}

// Fields that hold 16-bit codes: the report shows them unsigned, ffmpeg
// may show them signed.
bool is_sixteen_bit_code(const std::string &ffmpeg_name) {
  return ffmpeg_name.rfind("frame_centre_", 0) == 0;
}

// Parses the -v2 report into headers. Unparsable lines are errors.
std::vector<Header> parse_report(const std::string &text, std::vector<std::string> &errors) {
  static const std::regex header_line(R"(^([a-z_ ]+) \(byte (-?[0-9]+)\)$)");
  static const std::regex timecode_line(R"(^  timecode ([0-9]+):([0-9]+):([0-9]+):([0-9]+)$)");
  // name=value pairs; a name may contain blanks ("forward horizontal f_code")
  // and the blank before "=" of "forward_f_code =3" is not part of it
  static const std::regex pair(R"(([A-Za-z_][A-Za-z0-9_\[\] ]*?) ?= ?(-?[0-9]+))");

  std::vector<Header> headers;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    number++;
    std::smatch m;
    if (std::regex_match(line, m, header_line)) {
      if (!report_names().count(m[1].str())) {
        errors.push_back("report line " + std::to_string(number) + ": unknown header: " + line);
        continue;
      }
      headers.push_back({m[1].str(), {}, std::stol(m[2].str()), number});
      continue;
    }
    if (line == "user data") {
      headers.push_back({"user data", {}, -1, number});
      continue;
    }
    if (headers.empty() || line.rfind("  ", 0) != 0) {
      errors.push_back("report line " + std::to_string(number) + ": not a report line: " + line);
      continue;
    }
    Header &h = headers.back();
    const auto &names = report_names().at(h.kind);
    if (std::regex_match(line, m, timecode_line)) {
      const char *parts[4] = {"timecode_hours", "timecode_minutes", "timecode_seconds",
                              "timecode_pictures"};
      for (int i = 0; i < 4; i++) h.fields[names.at(parts[i])] = std::stol(m[i + 1].str());
      continue;
    }
    bool any = false;
    for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it) {
      any = true;
      const std::string name = (*it)[1].str();
      auto known = names.find(name);
      if (known != names.end()) h.fields[known->second] = std::stol((*it)[2].str());
      // the remaining pairs ("original=1, copy=0") are explanation text
    }
    if (!any) errors.push_back("report line " + std::to_string(number) + ": no field: " + line);
  }
  return headers;
}

// ---------------------------------------------------------------------------
// ffmpeg's trace
// ---------------------------------------------------------------------------

// Header titles of the trace and the header kind of the report; titles not
// listed carry nothing that the report shows at level 2.
const std::map<std::string, std::string> &trace_titles() {
  static const std::map<std::string, std::string> titles = {
      {"Sequence Header", "sequence header"},
      {"Sequence Extension", "sequence extension"},
      {"Sequence Display Extension", "sequence display extension"},
      {"Quant Matrix Extension", "quant matrix extension"},
      {"Sequence Scalable Extension", "sequence scalable extension"},
      {"Group of Pictures Header", "group of pictures"},
      {"Picture Header", "picture header"},
      {"Picture Coding Extension", "picture coding extension"},
      {"Picture Display Extension", "picture display extension"},
      {"Picture Spatial Scalable Extension", "picture spatial scalable extension"},
      {"Copyright Extension", "copyright_extension"},
      {"User Data", "user data"},
  };
  return titles;
}

const std::set<std::string> &ignored_titles() {
  static const std::set<std::string> titles = {"Extension Data", "Slice Header",
                                               "Sequence End", "Extradata"};
  return titles;
}

// One packet of ffmpeg's output: a run of the stream's bytes with the
// headers traced in it. A unit that ffmpeg cannot parse (for example a
// copyright extension) ends the trace of its packet: `complete` is false
// and the headers listed are only the first ones of the packet.
struct Packet {
  long offset = 0;
  long size = 0;
  std::vector<Header> headers;
  bool complete = true;
  int line = 0;
};

// Parses the trace of the stream's packets (the extradata copy of the
// sequence header before the first packet is not part of the stream).
std::vector<Packet> parse_trace(const std::string &path, std::vector<std::string> &errors) {
  static const std::regex field_line(R"(^[0-9]+ +([^ ]+) +[01]+ = (-?[0-9]+)$)");
  static const std::regex packet_line(R"(^Packet: ([0-9]+) bytes)");
  static const std::regex failure_line(R"(not supported|Failed to read)");
  std::ifstream in(path);
  std::vector<Packet> packets;
  std::string line;
  int number = 0;
  bool collecting = false;  // field lines belong to the packet's last header
  long next_offset = 0;
  while (std::getline(in, line)) {
    number++;
    // progress output without a line end may stand before the tag
    const size_t tag = line.rfind("[trace_headers @ ");
    if (tag == std::string::npos) continue;
    const size_t close = line.find("] ", tag);
    if (close == std::string::npos) continue;
    std::string content = line.substr(close + 2);
    while (!content.empty() && std::isspace(static_cast<unsigned char>(content.back())))
      content.pop_back();

    std::smatch m;
    if (std::regex_search(content, m, packet_line)) {
      Packet p;
      p.offset = next_offset;
      p.size = std::stol(m[1].str());
      p.line = number;
      next_offset += p.size;
      packets.push_back(p);
      collecting = false;
      continue;
    }
    if (packets.empty()) continue;
    Packet &packet = packets.back();
    if (!packet.complete) continue;
    if (std::regex_match(content, m, field_line)) {
      if (!collecting) continue;
      Header &h = packet.headers.back();
      const std::string name = m[1].str();
      const long value = std::stol(m[2].str());
      if (name == "time_code") {
        h.fields["drop_frame_flag"] = (value >> 24) & 1;
        h.fields["time_code_hours"] = (value >> 19) & 31;
        h.fields["time_code_minutes"] = (value >> 13) & 63;
        h.fields["time_code_seconds"] = (value >> 6) & 63;
        h.fields["time_code_pictures"] = value & 63;
      } else {
        h.fields[name] = value;
        if (name == "profile_and_level_indication" && (value & 128) == 0) {
          h.fields["profile"] = value >> 4;
          h.fields["level"] = value & 15;
        }
      }
      continue;
    }
    collecting = false;
    auto title = trace_titles().find(content);
    if (title != trace_titles().end()) {
      packet.headers.push_back({title->second, {}, -1, number});
      collecting = true;
      continue;
    }
    if (ignored_titles().count(content)) continue;
    if (std::regex_search(content, failure_line)) {
      packet.complete = false;
      continue;
    }
    if (!content.empty() && !std::isdigit(static_cast<unsigned char>(content[0])))
      errors.push_back(path + ":" + std::to_string(number) + ": unknown trace line: " + content);
  }
  return packets;
}

// ---------------------------------------------------------------------------
// Running the program
// ---------------------------------------------------------------------------

std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Standard output of the program and its exit status.
std::string run_program(const std::string &stream, int &status) {
  const std::string command = shell_quote(QUORVID_BINARY) + " -b " + shell_quote(stream) +
                              " -v2 -q 2>/dev/null";
  std::string out;
  std::FILE *p = popen(command.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int raw = pclose(p);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

bool is_elementary_stream(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char start[4] = {0, 0, 0, 0};
  in.read(reinterpret_cast<char *>(start), 4);
  return in && start[0] == 0 && start[1] == 0 && start[2] == 1 && start[3] == 0xB3;
}

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------

// Compares one reported header with the trace's; returns the number of
// field values compared.
int compare_header(const Header &ours, const Header &theirs, const std::string &where,
                   std::vector<std::string> &errors) {
  if (ours.kind != theirs.kind) {
    errors.push_back(where + ": report has \"" + ours.kind + "\" (report line " +
                     std::to_string(ours.line) + "), trace has \"" + theirs.kind +
                     "\" (trace line " + std::to_string(theirs.line) + ")");
    return 0;
  }
  int compared = 0;
  for (const auto &[report_name, ffmpeg_name] : report_names().at(ours.kind)) {
    (void)report_name;
    auto a = ours.fields.find(ffmpeg_name);
    auto b = theirs.fields.find(ffmpeg_name);
    if (b == theirs.fields.end()) continue;  // the trace does not name it
    if (a == ours.fields.end()) {
      errors.push_back(where + ": " + ours.kind + " (report line " + std::to_string(ours.line) +
                       ") lacks " + ffmpeg_name + " (trace line " +
                       std::to_string(theirs.line) + ")");
      continue;
    }
    long expected = b->second;
    if (is_sixteen_bit_code(ffmpeg_name)) expected &= 0xFFFF;
    compared++;
    if (a->second != expected) {
      errors.push_back(where + ": " + ours.kind + " (report line " + std::to_string(ours.line) +
                       ", trace line " + std::to_string(theirs.line) + "): " + ffmpeg_name +
                       " reported " + std::to_string(a->second) + ", trace " +
                       std::to_string(expected));
    }
  }
  return compared;
}

// Compares the headers one pass reported, ours[begin, end), with the
// packets. With byte positions (an elementary stream, where the report's
// positions are file offsets) each packet gets the reported headers inside
// its bytes, so a packet whose trace stops early still lines up with the
// next; otherwise the headers are paired in order and the trace must be
// complete. Returns the number of packets covered; a pass may stop before
// the last packet only when `may_stop_early`.
size_t compare_pass(const std::vector<Header> &ours, size_t begin, size_t end,
                    const std::vector<Packet> &packets, bool by_position, bool may_stop_early,
                    const std::string &pass, int &fields, std::vector<std::string> &errors) {
  size_t k = begin;
  size_t covered = 0;
  for (const Packet &p : packets) {
    if (k == end) break;
    const std::string where = pass + ", packet at trace line " + std::to_string(p.line);
    size_t j = k;
    if (by_position) {
      if (!p.headers.empty() && ours[k].byte != p.offset)
        errors.push_back(where + ": first header reported at byte " +
                         std::to_string(ours[k].byte) + ", the packet starts at byte " +
                         std::to_string(p.offset));
      while (j < end && ours[j].byte < p.offset + p.size) j++;
    } else {
      if (!p.complete) {
        errors.push_back(where + ": the trace of this packet is incomplete and the stream is "
                                 "not an elementary stream; cannot line the report up");
        return covered;
      }
      j = std::min(end, k + p.headers.size());
    }
    const size_t reported = j - k;
    if (p.complete ? reported != p.headers.size() : reported < p.headers.size()) {
      std::string kinds;
      for (size_t i = k; i < j; i++) kinds += " [" + ours[i].kind + "]";
      std::string theirs;
      for (const Header &h : p.headers) theirs += " [" + h.kind + "]";
      errors.push_back(where + ": report has" + kinds + ", trace has" + theirs);
    } else {
      for (size_t i = 0; i < p.headers.size(); i++)
        fields += compare_header(ours[k + i], p.headers[i], where, errors);
    }
    k = j;
    covered++;
  }
  if (k != end)
    errors.push_back(pass + ": " + std::to_string(end - k) +
                     " reported headers after the last packet, from report line " +
                     std::to_string(ours[k].line));
  if (!may_stop_early && covered != packets.size())
    errors.push_back(pass + ": ended after " + std::to_string(covered) + " of " +
                     std::to_string(packets.size()) + " packets");
  return covered;
}

std::vector<fs::path> trace_files() {
  std::vector<fs::path> traces;
  const fs::path dir(QUORVID_FIXTURES);
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string suffix = ".trace_headers.txt";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      traces.push_back(entry.path());
  }
  std::sort(traces.begin(), traces.end());
  return traces;
}

TEST(VerboseReport, MatchesFfmpegHeaderTraceOfEveryFixture) {
  const std::vector<fs::path> traces = trace_files();
  ASSERT_FALSE(traces.empty()) << "no *.trace_headers.txt in " << QUORVID_FIXTURES;

  int streams_compared = 0;
  for (const fs::path &trace : traces) {
    const std::string name = trace.filename().string();
    const std::string stem = name.substr(0, name.size() - std::string(".trace_headers.txt").size());
    SCOPED_TRACE(stem);

    std::string stream;
    for (const char *ext : {".m2v", ".m1v"}) {
      const fs::path candidate = trace.parent_path() / (stem + ext);
      if (fs::exists(candidate)) stream = candidate.string();
    }
    if (stream.empty()) {
      ADD_FAILURE() << "no stream " << stem << ".m2v or .m1v beside " << trace;
      continue;
    }

    std::vector<std::string> errors;
    const std::vector<Packet> packets = parse_trace(trace.string(), errors);
    size_t traced = 0;
    for (const Packet &p : packets) traced += p.headers.size();
    if (traced == 0) {
      // ffmpeg's trace filter has no MPEG-1 codec: such a trace holds only
      // its refusal
      std::printf("[ SKIPPED  ] %s: the trace names no header\n", stem.c_str());
      continue;
    }

    int status = 0;
    std::vector<Header> ours = parse_report(run_program(stream, status), errors);
    EXPECT_EQ(status, 0) << "quorvid -b " << stream << " -v2 -q";

    // user data lines carry no position: they lie in the packet of the
    // header before them
    for (size_t i = 1; i < ours.size(); i++)
      if (ours[i].byte < 0) ours[i].byte = ours[i - 1].byte;

    // The counting pass reports the headers of the first sequence, then the
    // decoding pass those of the whole stream.
    const bool by_position = is_elementary_stream(stream);
    size_t split = 0;
    if (by_position) {
      for (size_t i = 1; i < ours.size() && split == 0; i++)
        if (ours[i].byte < ours[i - 1].byte) split = i;
    } else if (ours.size() > traced) {
      split = ours.size() - traced;
    }
    int fields = 0;
    if (split == 0) {
      errors.push_back("the report of " + std::to_string(ours.size()) +
                       " headers does not show two passes over the stream");
    } else {
      compare_pass(ours, 0, split, packets, by_position, true, "counting pass", fields, errors);
      compare_pass(ours, split, ours.size(), packets, by_position, false, "decoding pass",
                   fields, errors);
    }

    const size_t shown = std::min<size_t>(errors.size(), 40);
    for (size_t i = 0; i < shown; i++) ADD_FAILURE() << errors[i];
    if (errors.size() > shown) ADD_FAILURE() << errors.size() - shown << " more differences";
    EXPECT_GT(fields, 0);
    std::printf("[ COMPARED ] %s: %zu packets, %zu traced headers, %d field values\n",
                stem.c_str(), packets.size(), traced, fields);
    streams_compared++;
  }
  EXPECT_GT(streams_compared, 0) << "no trace in " << QUORVID_FIXTURES << " names any header";
}

}  // namespace
