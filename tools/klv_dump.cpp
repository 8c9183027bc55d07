// klv_dump: writes the drone telemetry (UAS Datalink Local Sets) of a recording as CSV, and
// optionally the flight as GeoJSON. The input is anything FFmpeg opens (an MPEG-TS recording,
// usually); its KLV data streams (SMPTE KLV, or when there is none, every data stream) are read
// packet by packet, each packet split into its KLV units (key, BER length, value), and each unit
// decoded with the player's decoder (klv.h).
//
//   klv_dump [-o FILE] [--geojson FILE] INPUT
//
//   -o FILE          write the CSV to FILE instead of stdout
//   --geojson FILE   also write a GeoJSON FeatureCollection: a LineString of the platform's
//                    (sensor's) positions [lon, lat, alt], then a Point [lon, lat, elevation] for
//                    each frame centre, both from units whose status is "ok" only
//
// CSV: a header line, then one line per unit in the order of the file:
//   unit                 index of the unit, from 0
//   pts_s                the packet's presentation time in seconds (empty when it has none)
//   status               ok, bad_checksum, no_checksum, truncated or not_local_set
//   precision_time_us    tag 2, microseconds since 1970
//   then every other known tag by its key (klv_known_tags, in tag order): numbers in degrees or
//   metres with 9 decimals, version and checksum as integers, text as it is (quoted when it holds
//   a comma, a quote or a line break), "out_of_range" for the value the standard reserves, the
//   value's bytes in hex for a known tag of the wrong length, empty when the unit lacks the tag.
//
// Exit status: 0 on success, 1 when the input cannot be read, has no KLV stream or an output
// cannot be written, 2 for a wrong command line; the reason goes to stderr.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "klv.h"
#include "ts_replay.h"

namespace {

using namespace ts_replay;

struct Args {
    std::string input;
    std::string csv;
    std::string geojson;
};

void usage() {
    std::fprintf(stderr, "usage: klv_dump [-o FILE] [--geojson FILE] INPUT\n");
}

bool parse_args(int argc, char **argv, Args &a) {
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if ((opt == "-o" || opt == "--output") && i + 1 < argc)
            a.csv = argv[++i];
        else if (opt == "--geojson" && i + 1 < argc)
            a.geojson = argv[++i];
        else if (opt.size() > 1 && opt[0] == '-')
            return false;
        else if (a.input.empty())
            a.input = opt;
        else
            return false;
    }
    return !a.input.empty();
}

// The streams to read: the SMPTE KLV ones, else every data stream.
std::vector<bool> klv_streams(const AVFormatContext *in, bool *any) {
    std::vector<bool> pick(in->nb_streams, false);
    *any = false;
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (in->streams[i]->codecpar->codec_id == AV_CODEC_ID_SMPTE_KLV)
            pick[i] = *any = true;
    if (!*any)
        for (unsigned i = 0; i < in->nb_streams; ++i)
            if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_DATA)
                pick[i] = *any = true;
    return pick;
}

// A packet's KLV units as (offset, size): key, BER length, value, one after the other. What
// does not parse as a whole unit is the last one, up to the end of the packet.
std::vector<std::pair<size_t, size_t>> split_units(const uint8_t *data, size_t size) {
    std::vector<std::pair<size_t, size_t>> units;
    size_t p = 0;
    while (p < size) {
        size_t q = p + 16;
        size_t length = 0;
        if (size - p < 17 || !klv_read_ber(data, size, &q, &length) || length > size - q) {
            units.emplace_back(p, size - p);
            break;
        }
        units.emplace_back(p, q + length - p);
        p = q + length;
    }
    return units;
}

std::string csv_text(const std::string &s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + "\"";
}

std::string number(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

// A field's CSV cell.
std::string cell(const klv_field_t *f) {
    if (!f)
        return "";
    switch (f->kind) {
    case KLV_KIND_NUMBER:
        if (f->out_of_range)
            return "out_of_range";
        return number(f->number, f->tag == KLV_TAG_VERSION || f->tag == KLV_TAG_CHECKSUM ? 0 : 9);
    case KLV_KIND_TEXT:
        return csv_text(f->text);
    case KLV_KIND_TIME:
        return std::to_string(f->time_us);
    case KLV_KIND_RAW:
        break;
    }
    return klv_format_value(*f);
}

// A usable number of the set: present, numeric and in range.
bool value(const klv_set_t &set, int tag, double *v) {
    const klv_field_t *f = klv_find(set, tag);
    if (!f || f->kind != KLV_KIND_NUMBER || f->out_of_range)
        return false;
    *v = f->number;
    return true;
}

// [lon, lat] or [lon, lat, height] from the set, or "" when latitude or longitude is missing.
std::string position(const klv_set_t &set, int lat_tag, int lon_tag, int height_tag) {
    double lat = 0, lon = 0, h = 0;
    if (!value(set, lat_tag, &lat) || !value(set, lon_tag, &lon))
        return "";
    std::string s = "[" + number(lon, 9) + "," + number(lat, 9);
    if (value(set, height_tag, &h))
        s += "," + number(h, 3);
    return s + "]";
}

class Dump {
  public:
    explicit Dump(FILE *csv) : csv_(csv) {
        size_t count = 0;
        const klv_tag_info_t *tags = klv_known_tags(&count);
        std::fprintf(csv_, "unit,pts_s,status,%s", klv_tag_info(KLV_TAG_PRECISION_TIME)->key);
        for (size_t i = 0; i < count; ++i)
            if (tags[i].tag != KLV_TAG_PRECISION_TIME) {
                columns_.push_back(tags[i].tag);
                std::fprintf(csv_, ",%s", tags[i].key);
            }
        std::fprintf(csv_, "\n");
    }

    void unit(const uint8_t *data, size_t size, const std::string &pts) {
        klv_set_t set;
        klv_decode(data, size, &set);
        std::string line = std::to_string(index_) + "," + pts + "," + klv_status_name(set.status) +
                           "," + cell(klv_find(set, KLV_TAG_PRECISION_TIME));
        for (int tag : columns_)
            line += "," + cell(klv_find(set, tag));
        std::fprintf(csv_, "%s\n", line.c_str());
        if (set.status == KLV_OK) {
            const std::string sensor = position(set, KLV_TAG_SENSOR_LATITUDE,
                                                KLV_TAG_SENSOR_LONGITUDE, KLV_TAG_SENSOR_ALTITUDE);
            if (!sensor.empty())
                track_.push_back(sensor);
            const std::string centre =
                position(set, KLV_TAG_FRAME_CENTER_LATITUDE, KLV_TAG_FRAME_CENTER_LONGITUDE,
                         KLV_TAG_FRAME_CENTER_ELEVATION);
            if (!centre.empty()) {
                const klv_field_t *t = klv_find(set, KLV_TAG_PRECISION_TIME);
                centres_.push_back(
                    "{\"type\":\"Feature\",\"properties\":{\"name\":\"frame center\",\"unit\":" +
                    std::to_string(index_) + ",\"precision_time_us\":" +
                    (t && t->kind == KLV_KIND_TIME ? std::to_string(t->time_us) : "null") +
                    "},\"geometry\":{\"type\":\"Point\",\"coordinates\":" + centre + "}}");
            }
        }
        ++index_;
    }

    // The GeoJSON document. A LineString needs two positions: with fewer the track is left out.
    std::string geojson() const {
        std::vector<std::string> features;
        if (track_.size() >= 2) {
            std::string coords;
            for (const std::string &p : track_)
                coords += (coords.empty() ? "" : ",") + p;
            features.push_back("{\"type\":\"Feature\",\"properties\":{\"name\":\"sensor track\","
                               "\"positions\":" +
                               std::to_string(track_.size()) +
                               "},\"geometry\":{\"type\":\"LineString\",\"coordinates\":[" +
                               coords + "]}}");
        }
        features.insert(features.end(), centres_.begin(), centres_.end());
        std::string doc = "{\"type\":\"FeatureCollection\",\"features\":[\n";
        for (size_t i = 0; i < features.size(); ++i)
            doc += features[i] + (i + 1 < features.size() ? ",\n" : "\n");
        return doc + "]}\n";
    }

  private:
    FILE *csv_;
    std::vector<int> columns_;
    long index_ = 0;
    std::vector<std::string> track_;
    std::vector<std::string> centres_;
};

int run(const Args &args) {
    InputPtr in = open_input(args.input, nullptr, "klv_dump");
    if (!in)
        return 1;
    bool any = false;
    const std::vector<bool> pick = klv_streams(in.get(), &any);
    if (!any) {
        std::fprintf(stderr, "klv_dump: no KLV data stream in %s\n", args.input.c_str());
        return 1;
    }
    FILE *csv = stdout;
    if (!args.csv.empty() && !(csv = std::fopen(args.csv.c_str(), "w"))) {
        std::fprintf(stderr, "klv_dump: cannot write %s: %s\n", args.csv.c_str(),
                     std::strerror(errno));
        return 1;
    }
    Dump dump(csv);
    PacketPtr pkt(av_packet_alloc());
    int err = pkt ? 0 : AVERROR(ENOMEM);
    while (pkt && (err = av_read_frame(in.get(), pkt.get())) >= 0) {
        const int s = pkt->stream_index;
        if (s >= 0 && (size_t)s < pick.size() && pick[(size_t)s] && pkt->data) {
            std::string pts;
            if (pkt->pts != AV_NOPTS_VALUE)
                pts = number((double)pkt->pts * av_q2d(in->streams[s]->time_base), 6);
            for (const auto &u : split_units(pkt->data, (size_t)pkt->size))
                dump.unit(pkt->data + u.first, u.second, pts);
        }
        av_packet_unref(pkt.get());
    }
    int rc = 0;
    if (err != AVERROR_EOF) {
        std::fprintf(stderr, "klv_dump: reading %s failed: %s\n", args.input.c_str(),
                     av_err(err).c_str());
        rc = 1;
    }
    if (csv != stdout ? std::fclose(csv) != 0 : std::fflush(stdout) != 0) {
        std::fprintf(stderr, "klv_dump: writing the CSV failed\n");
        rc = 1;
    }
    if (!args.geojson.empty()) {
        const std::string doc = dump.geojson();
        FILE *g = std::fopen(args.geojson.c_str(), "w");
        bool ok = g && std::fwrite(doc.data(), 1, doc.size(), g) == doc.size();
        if (g && std::fclose(g) != 0)
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "klv_dump: cannot write %s\n", args.geojson.c_str());
            rc = 1;
        }
    }
    return rc;
}

} // namespace

int main(int argc, char **argv) {
    Args args;
    if (!parse_args(argc, argv, args)) {
        usage();
        return 2;
    }
    return run(args);
}
