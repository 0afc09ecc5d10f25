#pragma once

// Arguments of the event methods. Each enumeration is numbered like the
// launcher schema's enumeration it is copied into, so a value crosses into
// the message unchanged.

// vyr_launcher.graphics.DirectXMode
enum class DirectxMode : int {
    UNKNOWN = 0,
    DX9 = 1,
    DX11 = 2,
    DX12 = 3,
};

// vyr_launcher.UserAdded.RememberType
enum class RememberType : int {
    UNKNOWN = 0,
    NONE = 1,
    SSO_REMEMBER = 2,       // single sign-on remembers the user
    UI_ALWAYS_REMEMBER = 3, // the interface setting remembers every user
};

// vyr_launcher.PlayButtonClicked.PlayButton
enum class PlayButton : int {
    UNKNOWN = 0,
    SINGLE_USER = 1,
    PLAY_NOW = 2,
    LAUNCH_GROUP = 3,
};

// vyr_launcher.LoginFlowStarted.DisplayMethod
enum class DisplayMethod : int {
    UNKNOWN = 0,
    EMBEDDED_WIDGET = 1,
    POPUP_WINDOW = 2,
};

// vyr_launcher.LoginFailed.LoginErrorType
enum class LoginErrorType : int {
    UNKNOWN = 0,
    NETWORK_ERROR = 1,
    TIMEOUT = 2,
};

// vyr_launcher.WebLoaded.Platform: the store the launcher was started from.
enum class Platform : int {
    UNKNOWN = 0,
    NONE = 1,
    STEAM = 2,
};

// vyr_launcher.UnpackingBundlesFailed.UnpackingStage
enum class UnpackingStage : int {
    UNKNOWN = 0,
    VERIFY_CHUNK = 1,
    FILE_READ = 2,
    SIZE_VALIDATION = 3,
    CHECKSUM = 4,
};

// Which settings menu was toggled. The page sends a number: 1 is its own
// menu, and every other value counts as the native one.
enum class SettingsMenuType : int {
    NATIVE = 0,
    WEB = 1,
};
