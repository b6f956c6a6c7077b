// `tolvex erase`: the tracks of --tracks (1,2,3), --verify reading them back
// blank. On the page: a list of track numbers and verify.
#include "cli/command.h"

#include <sstream>

#include <CLI/CLI.hpp>

namespace tolvex::cli {

namespace {

struct EraseRequest {
    int mask = 7; // 1 track 1, 2 track 2, 4 track 3
    bool verify = false;
};

// "1,2,3": --tracks as a mask; Kind::usage for anything else.
int parse_track_list(const std::string& list) {
    int mask = 0;
    std::stringstream s(list);
    std::string item;
    while (std::getline(s, item, ',')) {
        if (item != "1" && item != "2" && item != "3")
            throw Error(Kind::usage,
                        "--tracks takes 1, 2 and 3, comma-separated, not \"" + list + "\"");
        mask |= 1 << (item[0] - '1');
    }
    if (mask == 0)
        throw Error(Kind::usage, "--tracks names no track");
    return mask;
}

std::string track_list(int mask) {
    std::string list;
    for (int i = 0; i < 3; ++i)
        if (mask & (1 << i))
            list += (list.empty() ? "" : ",") + std::to_string(i + 1);
    return list;
}

// Both readers of the request make a mask of 1 to 7.
std::string erase(const EraseRequest& r, Link& link, const Wait& wait) {
    Device& d = link.open();
    erase_tracks(d.link, r.mask, r.verify, wait);
    return d.port;
}

Json document(const EraseRequest& r, const std::string& port) {
    return {{"ok", true},
            {"command", "erase"},
            {"port", port},
            {"tracks", track_list(r.mask)},
            {"verified", r.verify}};
}

class Erase : public Command {
  public:
    void add_options(CLI::App& sub) override {
        sub.add_option("--tracks", list_, "the tracks to erase, comma-separated")
            ->type_name("LIST")
            ->capture_default_str();
        sub.add_flag("--verify", request_.verify, "read back blank tracks");
        add_show_private(sub, *this);
    }

    int run(Console& c) override {
        request_.mask = parse_track_list(list_);
        const std::string port = erase(request_, c.link(), c.wait());
        c.show(request_.verify ? "erased and verified\n" : "erased\n", document(request_, port));
        return 0;
    }

    Json act(Page& page, const Json& req) override {
        const Json t = req.value("tracks", Json::array({1, 2, 3}));
        if (!t.is_array())
            throw Error(Kind::usage, "tracks: a list of 1, 2 and 3");
        EraseRequest r;
        r.mask = 0;
        for (const Json& n : t)
            r.mask |= 1 << (request_integer(n, "tracks", 1, 3) - 1);
        if (r.mask == 0)
            throw Error(Kind::usage, "tracks: choose at least one track");
        r.verify = request_flag(req, "verify");
        return document(r, erase(r, page.link(), page.wait()));
    }

  private:
    EraseRequest request_;
    std::string list_ = "1,2,3";
};

} // namespace

std::unique_ptr<Command> make_erase() {
    return std::make_unique<Erase>();
}

} // namespace tolvex::cli
