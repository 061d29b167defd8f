// Deployment values: hosts and keys that differ between builds for other
// vendors. Everything host- or key-specific is read from here.
#pragma once

namespace qdx::config::deployment {

// The application's identifier: its bus name and the name of its folders.
inline constexpr const char* kAppIdentifier = "app.quendarimox.desktop";
// The product's own web service: update manifest, packages, speech model,
// web app, and the root page that sign-ins return to.
inline constexpr const char* kProductWebHost = "quendarimox.app";
// The maker's second web app, allowed in frames.
inline constexpr const char* kSecondWebAppHost = "web.quendarimox.de";
inline constexpr const char* kGoogleSignInHost = "accounts.google.com";
inline constexpr const char* kMicrosoftSignInHost = "login.microsoftonline.com";
// Sign-in pages the sign-in window opens: the video-meeting service's API
// host, the team-chat service's web host, and the groupware service's cloud
// domain (its sub-hosts too).
inline constexpr const char* kWebexApiHost = "webexapis.com";
inline constexpr const char* kSlackWebHost = "slack.com";
inline constexpr const char* kGroupwareCloudDomain = "cloud.quendarimox.de";

// Public half of the key that signs the product's packages: a minisign
// public-key file, base64-encoded (152 characters).
inline constexpr const char* kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEYzRjc4RkYwQzRBNTI4MwpSV1NEVWtvTS8zZy9UOW5pdDRGWDNvd2lNM3BGRFJoaXBBT05aOXFLZnp5SXlVNjkzNm92TU1wcQo=";

}  // namespace qdx::config::deployment
