// The API version and the checksum of the API definition, kept in one place.
#pragma once

#define QRM_API_VERSION "1.6.0.101"
inline constexpr unsigned QRM_API_CHECKSUM = 0xd073d021u;
