// Storage over real HTTP: uploads with x-upsert, deletion by prefixes, signed addresses, the
// public downloads bucket, and who may touch which object.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "harness.hpp"

using namespace devtest;

namespace {

class Storage : public SeededSuite<Storage> {
protected:
    static std::string own_block(const Member& m, const std::string& ws) {
        const std::string session = uuid(), block = uuid();
        EXPECT_EQ(post(*server, "/rest/v1/tracking_sessions", &m,
                       {{"id", session}, {"workspace_id", ws}, {"user_id", m.id}, {"started_at", iso_now_plus(0)}})->status, 201);
        EXPECT_EQ(post(*server, "/rest/v1/activity_blocks", &m,
                       {{"id", block}, {"workspace_id", ws}, {"user_id", m.id}, {"started_at", iso_now_plus(0)},
                        {"duration_seconds", 100}, {"session_id", session}})->status, 201);
        return block;
    }
    static httplib::Result upload(const Member& m, const std::string& object, const std::string& bytes, bool upsert = true) {
        auto h = m.auth();
        if (upsert) h.emplace("x-upsert", "true");
        return server->client().Post("/storage/v1/object/screenshots/" + object, h, bytes, "image/jpeg");
    }
    static httplib::Result download(const Member& m, const std::string& object) {
        return server->client().Get("/storage/v1/object/authenticated/screenshots/" + object, m.auth());
    }
};

TEST_F(Storage, UploadWithUpsertReplacesAndDeleteByPrefixesRemoves) {
    const std::string block = own_block(*demo, kOwnedWs);
    const std::string image = block + "/image.jpg", thumb = block + "/thumb.jpg";
    ASSERT_EQ(upload(*demo, image, "first")->status, 200);
    ASSERT_EQ(upload(*demo, thumb, "small")->status, 200);
    EXPECT_EQ(upload(*demo, image, "second", false)->status, 409);  // no x-upsert: kept
    EXPECT_EQ(download(*demo, image)->body, "first");
    ASSERT_EQ(upload(*demo, image, "second")->status, 200);
    EXPECT_EQ(download(*demo, image)->body, "second");
    EXPECT_TRUE(std::filesystem::exists(server->data() / "storage" / "screenshots" / block / "image.jpg"));

    auto r = del(*server, "/storage/v1/object/screenshots", demo, json{{"prefixes", {image, thumb}}}.dump());
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(body_json(r).size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(server->data() / "storage" / "screenshots" / block / "image.jpg"));
    EXPECT_EQ(download(*demo, image)->status, 400);
}

TEST_F(Storage, MembersCannotTouchOthersObjects) {
    const std::string block = own_block(*demo, kOwnedWs);
    const std::string image = block + "/image.jpg";
    ASSERT_EQ(upload(*demo, image, "mine")->status, 200);
    EXPECT_EQ(upload(*alex, image, "theirs")->status, 403);
    EXPECT_EQ(download(*alex, image)->status, 400);
    auto sign = post(*server, "/storage/v1/object/sign/screenshots/" + image, alex, {{"expiresIn", 3600}});
    EXPECT_FALSE(body_json(sign).contains("signedURL"));
    auto r = del(*server, "/storage/v1/object/screenshots", alex, json{{"prefixes", {image}}}.dump());
    EXPECT_EQ(body_json(r), json::array());
    EXPECT_EQ(download(*demo, image)->body, "mine");
    // Objects can only go under the member's own blocks.
    const std::string alex_block = own_block(*alex, kSeatWs);
    EXPECT_EQ(upload(*demo, alex_block + "/image.jpg", "x")->status, 403);
    EXPECT_EQ(upload(*demo, uuid() + "/image.jpg", "x")->status, 403);
}

TEST_F(Storage, PathsThatLeaveTheBucketAreRefused) {
    const std::string block = own_block(*demo, kOwnedWs);
    for (const std::string bad : {block + "/../../escape.jpg", block + "/%2e%2e/%2e%2e/escape.jpg", block + "//x.jpg",
                                  block + "/a\\b.jpg"}) {
        auto r = upload(*demo, bad, "x");
        ASSERT_TRUE(r) << bad;
        EXPECT_GE(r->status, 400) << bad;
        EXPECT_LT(r->status, 500) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(server->data() / "storage" / "escape.jpg"));
    EXPECT_FALSE(std::filesystem::exists(server->data() / "escape.jpg"));
}

TEST_F(Storage, SignedAddressesServeTheObjectWithoutHeadersUntilTheyExpire) {
    const std::string path = demo->id + "/photo.png";
    auto h = demo->auth();
    ASSERT_EQ(server->client().Post("/storage/v1/object/avatars/" + path, h, "png-bytes", "image/png")->status, 200);
    auto r = post(*server, "/storage/v1/object/sign/avatars/" + path, demo, {{"expiresIn", 3600}});
    ASSERT_EQ(r->status, 200) << r->body;
    std::string url = body_json(r)["signedURL"];
    ASSERT_EQ(url.rfind("/object/sign/avatars/", 0), 0u) << url;
    auto img = server->client().Get("/storage/v1" + url);  // an <img> sends no key and no token
    ASSERT_EQ(img->status, 200);
    EXPECT_EQ(img->body, "png-bytes");

    // The token is bound to its object and its signature.
    std::string token = url.substr(url.find("token=") + 6);
    EXPECT_EQ(server->client().Get("/storage/v1/object/sign/avatars/" + demo->id + "/other.png?token=" + token)->status, 400);
    std::string tampered = url;
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'x' ? 'y' : 'x';
    EXPECT_EQ(server->client().Get("/storage/v1" + tampered)->status, 400);

    auto brief = body_json(post(*server, "/storage/v1/object/sign/avatars/" + path, demo, {{"expiresIn", 1}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(server->client().Get("/storage/v1" + brief["signedURL"].get<std::string>())->status, 400);

    // Only the member's own folder of the avatars bucket takes uploads.
    EXPECT_EQ(server->client().Post("/storage/v1/object/avatars/" + alex->id + "/p.png", h, "x", "image/png")->status, 403);
}

TEST_F(Storage, PublicDownloadsAreServedFromFilesWithoutAKey) {
    const auto dir = server->data() / "storage" / "downloads";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "latest.json") << R"({"version":"0.4.4"})";
    auto r = server->client().Get("/storage/v1/object/public/downloads/latest.json");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(body_json(r)["version"], "0.4.4");
    EXPECT_EQ(server->client().Get("/storage/v1/object/public/downloads/missing.tar.gz")->status, 404);
    // Other buckets are not public, and nobody uploads into the public one through the API.
    EXPECT_EQ(server->client().Get("/storage/v1/object/public/screenshots/x/image.jpg")->status, 400);
    auto h = demo->auth();
    h.emplace("x-upsert", "true");
    EXPECT_EQ(server->client().Post("/storage/v1/object/downloads/latest.json", h, "{}", "application/json")->status, 403);
    EXPECT_EQ(body_json(server->client().Get("/storage/v1/object/public/downloads/latest.json"))["version"], "0.4.4");
}

}  // namespace
