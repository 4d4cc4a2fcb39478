// Sign-in and the cached session (placeholder until the cloud work lands).
#pragma once

namespace dosarin {

class AuthService {};

}  // namespace dosarin
