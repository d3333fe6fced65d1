// Where the network fetcher keeps request bodies waiting for their upload.
#pragma once

// Below Application Support.
inline constexpr const char* kDVUNetworkTemporaryDirectory =
    "DVU/Network/DVUNetworkTemporaryDirectory";
// A session's body file there is this prefix and the session identifier.
inline constexpr const char* kDVUNetworkUploadFilePrefix = "DVUUpload_temp_";
