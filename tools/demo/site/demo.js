// The demo's stand-in for the launcher web site's page. It speaks the page
// side of the bridge: the launcher calls the functions defined below, and
// the page sends its commands as console messages "launcher:" + JSON.
//
// Besides, every call it gets and every command it sends is written to the
// console as one line "vyrdemo:<event>?<query>"; the launcher copies such
// lines into its log, where the demo driver and the end-to-end tests read
// what the page saw. Its settings come from ../demo.json, written by the
// driver for each run:
//   autoplay        a server key: press Play once that server is ready
//   installUpdates  install a downloaded launcher update at once
//   username, userId, token   the signed-in demo user

"use strict";

var config = { username: "demo", userId: 1, token: "demo-token", autoplay: "", installUpdates: false };
var servers = {};       // key -> { row, displayName, playable, progress }
var clients = {};       // "server/username" -> process status
var autoplayDone = false;
var sequence = 0;
var lastProgress = {};

function send(command) {
  console.log("launcher:" + JSON.stringify(command));
}

function record(event, values) {
  var parts = [];
  values = values || {};
  values.seq = ++sequence; // no two lines alike, so the log never folds them
  Object.keys(values).forEach(function (key) {
    parts.push(encodeURIComponent(key) + "=" + encodeURIComponent(String(values[key])));
  });
  console.info("vyrdemo:" + event + "?" + parts.join("&"));
}

function byId(id) {
  return document.getElementById(id);
}

function addMessage(text, isError) {
  var item = document.createElement("li");
  item.textContent = text;
  if (isError)
    item.className = "error";
  byId("messages").insertBefore(item, byId("messages").firstChild);
}

// --- servers ------------------------------------------------------------

function serverRow(key) {
  if (servers[key])
    return servers[key];
  var row = document.createElement("tr");
  row.innerHTML = '<td class="name"></td><td class="build">–</td>' +
    '<td class="progress"><progress max="1" value="0"></progress><span class="message"></span></td>' +
    '<td><button class="play" disabled>Play</button> <button class="quit" disabled>Quit</button></td>';
  row.querySelector(".name").textContent = key;
  row.querySelector(".play").addEventListener("click", function () { play(key); });
  row.querySelector(".quit").addEventListener("click", function () {
    send({ cmd: "quitprocess", server: key, username: config.username });
  });
  byId("servers").tBodies[0].appendChild(row);
  servers[key] = { row: row, playable: false, running: false };
  return servers[key];
}

function refreshButtons(key) {
  var server = serverRow(key);
  server.row.querySelector(".play").disabled = !server.playable || server.running;
  server.row.querySelector(".quit").disabled = !server.running;
}

function play(key) {
  record("play", { server: key });
  send({ cmd: "playbuttonclicked", server: key });
  send({ cmd: "launchvyr", server: key, token: config.token, refreshToken: "", settingsProfile: "",
         username: config.username, userId: config.userId });
}

function addServers(list) {
  var keys = [];
  list.forEach(function (server) {
    serverRow(server.name).row.querySelector(".name").textContent = server.displayName;
    keys.push(server.name);
  });
  record("servers", { list: keys.join(",") });
}

function setPlayable(key, playable) {
  var server = serverRow(key);
  server.playable = playable;
  refreshButtons(key);
  record("playable", { server: key, value: playable });
  if (playable && config.autoplay === key && !autoplayDone) {
    autoplayDone = true;
    play(key);
  }
}

function updateProgress(key, value, message) {
  if (key === "") {
    addMessage(message, false);
    return;
  }
  var row = serverRow(key).row;
  row.querySelector("progress").value = Math.max(0, value);
  row.querySelector(".message").textContent = message;
  // Every tenth of the way and every new stage is worth a line; the
  // download's message changes with each update, so its first word marks
  // the stage.
  var last = lastProgress[key] || { value: -1, message: "" };
  var stage = String(message).split(" ")[0];
  if (stage !== last.message.split(" ")[0] || Math.floor(value * 10) !== Math.floor(last.value * 10) || value >= 1) {
    record("progress", { server: key, value: value, message: message });
    lastProgress[key] = { value: value, message: String(message) };
  }
}

function setClientVersion(key, build) {
  serverRow(key).row.querySelector(".build").textContent = build;
  record("clientversion", { server: key, build: build });
}

function sendDownloadStatusToAnalytics(status) {
  record("download", { type: status.type, server: status.server, message: status.message || "" });
}

// --- clients --------------------------------------------------------------

function processstatus(status) {
  var id = status.server + "/" + status.username;
  if (status.isRunning) {
    clients[id] = status;
    record("process", { server: status.server, username: status.username, running: true });
  } else {
    delete clients[id];
    record("process", { server: status.server, username: status.username, running: false,
                        crashed: status.crashed, exitCode: status.exitCode, userId: status.userId });
    addMessage("The client of " + status.server + " ended" + (status.crashed ? " (crashed, code " + status.exitCode + ")" : ""),
               status.crashed);
  }
  if (servers[status.server]) {
    servers[status.server].running = !!status.isRunning;
    refreshButtons(status.server);
  }
  var list = byId("clients");
  list.innerHTML = "";
  Object.keys(clients).forEach(function (key) {
    var item = document.createElement("li");
    item.textContent = clients[key].server + ": " + clients[key].username;
    list.appendChild(item);
  });
  if (!list.firstChild)
    list.innerHTML = '<li class="empty">none</li>';
}

function processFailedDuringStartup(username, shouldRequeue) {
  record("processfailed", { username: username, requeue: shouldRequeue });
}

// --- shared cache -----------------------------------------------------------

function setSharedCacheButtons(enabled) {
  byId("verify").disabled = !enabled;
  byId("purge").disabled = !enabled;
}

function setSharedCacheProgressBarValue(value, message) {
  byId("cache-progress").value = Math.max(0, Math.min(1, value > 1 ? value / 100 : value));
  byId("cache-status").textContent = message;
  record("cacheprogress", { value: value, message: message });
}

function setSharedCacheStatusMessage(message) {
  byId("cache-status").textContent = message;
  record("cachestatus", { message: message });
}

function setSharedCacheFolderName(folder) {
  byId("cache-folder").textContent = folder;
}

// --- launcher updates ---------------------------------------------------------

function showUpdate(text) {
  byId("launcher-update").hidden = false;
  byId("update-text").textContent = text;
}

function launcherVersionCheckFinished(found, required) {
  record("versioncheck", { found: found, required: required });
}

function launcherUpdateDownloadStarted(version, type, required) {
  showUpdate("Downloading launcher " + version + (required ? " (required)" : ""));
  record("update", { stage: "started", version: version, type: type, required: required });
}

function launcherUpdateProgress(version, type, required, elevation, percentage, message) {
  showUpdate("Downloading launcher " + version + ": " + message);
}

function launcherUpdateMessage(version, type, required, elevation, message) {
  showUpdate(message);
}

function launcherUpdateDownloadCancelled(version) {
  record("update", { stage: "cancelled", version: version });
}

function launcherUpdateDownloadFailed(version, type, required, elevation, code) {
  showUpdate("The download of launcher " + version + " failed (" + code + ")");
  record("update", { stage: "downloadfailed", version: version, code: code });
}

function launcherUpdateDownloadFinished(version, type, required) {
  showUpdate("Launcher " + version + " is ready to install");
  record("update", { stage: "downloaded", version: version, type: type, required: required });
  var button = byId("install-update");
  button.hidden = false;
  button.onclick = function () { installUpdate(version, type); };
  if (config.installUpdates)
    installUpdate(version, type);
}

function launcherUpdateFailed(version, type, required, elevation, code) {
  showUpdate("Launcher " + version + " could not be installed (" + code + ")");
  record("update", { stage: "failed", version: version, code: code });
}

function installUpdate(version, type) {
  record("install", { version: version, type: type });
  send({ cmd: "installUpdate", version: version, app: true, type: type, expired: false });
}

// --- the rest of what the launcher calls --------------------------------------

function setVersion(version) {
  byId("launcher-version").textContent = version;
  record("version", { build: version });
}

function showError(title, message) {
  addMessage((title ? title + ": " : "") + message, true);
  record("error", { title: title, message: message });
}

function showNotification(title, message) {
  addMessage((title ? title + ": " : "") + message, false);
}

function sendUserListToAnalytics(when) {
  // The launcher reads the answer at shut-down: nobody is pinned here.
  return { pinned: [], notPinned: [] };
}

function setAppSupportsFeature() {}
function setNumberOfLauncherTypes() {}
function journeyId() {}
function sendFirstRunToAnalytics() {}
function showSignupForm() {}
function sendosinformationtoanalytics() {}
function setSettings() {}
function restoreUserCredentialsAndAuxiliaryInfo() {}
function signupToken() {}
function setLauncherBricked(message) { addMessage(message, true); }
function launcherUpdateSkipUiUpdates() {}
function setDeviceId() {}
function openSettings() {}
function settingok() {}
function settingerror() {}
function profilelist() {}
function hideSettingsCog() {}

// --- start --------------------------------------------------------------------

// The shared cache panel talks to the launcher only while it is open, as the
// site's settings screen does: opening it counts as a verification in the
// launcher, which then skips its periodic purge.
function setCachePanelOpen(open) {
  byId("cache-open").disabled = open;
  byId("cache-close").disabled = !open;
  if (!open)
    setSharedCacheButtons(false);
}
byId("cache-open").addEventListener("click", function () {
  setCachePanelOpen(true);
  send({ cmd: "sharedCacheInitialize" });
});
byId("cache-close").addEventListener("click", function () {
  setCachePanelOpen(false);
  send({ cmd: "sharedCacheClose" });
});
byId("verify").addEventListener("click", function () { send({ cmd: "sharedCacheVerify" }); });
byId("purge").addEventListener("click", function () { send({ cmd: "sharedCachePurge" }); });

function ready() {
  byId("user-name").textContent = config.username;
  send({ cmd: "javascriptReady" });
  record("ready", { autoplay: config.autoplay });
  // Signed in: the main server's pipeline gets the token that the token
  // gateway asks for.
  send({ cmd: "settoken", server: config.server || "kal", token: config.token });
}

fetch("../demo.json", { cache: "no-store" })
  .then(function (answer) { return answer.ok ? answer.json() : {}; })
  .then(function (settings) { Object.keys(settings).forEach(function (key) { config[key] = settings[key]; }); })
  .catch(function () {})
  .then(ready);
