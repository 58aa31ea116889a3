//! A client for vaskerel-audio: starts the helper, reads its events and its audio.
//!
//! `check` and `permission` return the one JSON line that the helper prints. `detect` and
//! `capture` start a [`Session`]: it listens on a Unix socket in a private folder, starts the
//! helper with `--socket` there and yields the helper's frames as [`Item`]s, in stream order.
//! An [`Event`] holds its JSON as a [`Value`], read field by field.
//!
//! ```no_run
//! use vaskerel_audio_client::{capture, CaptureOptions, Item};
//!
//! let mut session = capture(&CaptureOptions {
//!     bundles: Some(vec!["zoom".into()]),
//!     ..Default::default()
//! })?;
//! for item in session.by_ref().take(50) {
//!     match item? {
//!         Item::Event(event) if event.name() == "started" => {
//!             println!("rate {:?}", event["input_rate"].as_i64())
//!         }
//!         Item::Event(event) => println!("{}", event.text()),
//!         Item::Audio(samples) => println!("{} samples", samples.len()),
//!         Item::Microphone(_) => {} // only with `CaptureOptions::microphone`
//!     }
//! }
//! let end = session.stop()?;
//! println!("helper ended: {}", end.status);
//! # Ok::<(), vaskerel_audio_client::Error>(())
//! ```
//!
//! Another thread stops a session that one thread iterates with a [`Stopper`]: its `stop`
//! sends the helper SIGTERM, the helper sends "stopped" and closes the stream, the iteration
//! ends and `wait` returns the exit status.
//!
//! ```no_run
//! use vaskerel_audio_client::{detect, DetectOptions, Value};
//!
//! let mut session = detect(&DetectOptions::default())?;
//! let stopper = session.stopper();
//! let reader = std::thread::spawn(move || {
//!     for item in session.by_ref() {
//!         if let Ok(vaskerel_audio_client::Item::Event(event)) = item {
//!             let active = event.get("active").and_then(Value::as_array);
//!             println!("{} applications", active.map_or(0, <[Value]>::len));
//!         }
//!     }
//!     session.wait()
//! });
//! std::thread::sleep(std::time::Duration::from_secs(5));
//! stopper.stop();
//! println!("helper ended: {}", reader.join().unwrap()?.status);
//! # Ok::<(), vaskerel_audio_client::Error>(())
//! ```
//!
//! The helper is `Options::helper`, else `$VASKEREL_AUDIO_HELPER`, else `vaskerel-audio` on
//! the PATH; with none of them a session fails with [`Error::NoHelper`]. Its log lines go to
//! our standard error unless `Options::stderr` discards them or pipes them to
//! `Session::take_stderr`.
//!
//! # What stays on disk
//!
//! A session's folder holds only the socket, and both are removed as soon as the helper's
//! connection waits, whether or not the session is iterated yet (a short-lived thread of the
//! session watches for it; a waiting connection needs neither), and on every other way out:
//! an error, `wait`, `stop`, drop.
//! Before that, a process ended by a signal that it does not handle (SIGTERM, SIGINT, or
//! SIGKILL, which nobody handles) runs no destructor, and the crate installs no signal
//! handler, which would take the signal from the application. So while the folder exists a
//! guard watches over it: a `/bin/sh` in a session of its own, which ignores SIGINT,
//! SIGTERM, SIGHUP and SIGQUIT and waits on a pipe that only this process holds. Once the
//! process is gone, however it ended, the pipe closes and the guard removes the folder; the
//! helper then fails to connect and exits. On the normal path the session removes the folder
//! itself and then kills and reaps its guard, which removes nothing. Left behind are only the
//! folders of processes whose guard went down with them (a SIGKILL to the whole control
//! group, as a container or service manager may send, or the machine's end), or that could
//! not start one (no `/bin/sh`, in which case the session runs without a guard and says
//! nothing): an empty folder or one with a socket, in `Options::temp_dir`, named
//! `vaskerel-client-PID-...`.
//!
//! The crate uses the standard library only, with a JSON reader of its own, so that it
//! builds offline.

mod frame;
mod json;
mod session;

use std::ffi::{OsStr, OsString};
use std::fmt;
use std::io;
use std::os::unix::fs::PermissionsExt;
use std::path::{Path, PathBuf};
use std::process::{Command, ExitStatus, Stdio};
use std::time::Duration;

pub use frame::{FrameDecoder, MAX_PAYLOAD};
pub use json::{JsonError, Number, Value};
pub use session::{Session, Stop, Stopper};

/// The audio's sample rate: mono signed 16-bit samples at 16000 Hz.
pub const SAMPLE_RATE: u32 = 16000;
/// Names the helper when `Options::helper` does not.
pub const HELPER_VARIABLE: &str = "VASKEREL_AUDIO_HELPER";
/// The helper's program name, looked up on the PATH when nothing else names it.
pub const HELPER_NAME: &str = "vaskerel-audio";

/// What every mode needs.
#[derive(Clone, Debug, Default)]
pub struct Options {
    /// The helper program; by default `$VASKEREL_AUDIO_HELPER`, else `vaskerel-audio` on the
    /// PATH.
    pub helper: Option<PathBuf>,
    /// Variables added to the helper's environment (which is otherwise ours).
    pub envs: Vec<(OsString, OsString)>,
    /// Where a session makes its private folder; `std::env::temp_dir()` by default. A socket
    /// path holds at most 103 bytes, so keep it short.
    pub temp_dir: Option<PathBuf>,
    /// Where a session's helper writes its log lines. `check` and `permission` always read
    /// them, for `Error::Failed`.
    pub stderr: HelperStderr,
}

/// The helper's standard error in a session.
#[derive(Clone, Copy, Debug, Default, PartialEq, Eq)]
pub enum HelperStderr {
    /// Ours: its log lines appear beside the application's own.
    #[default]
    Inherit,
    /// Discarded.
    Null,
    /// A pipe that `Session::take_stderr` hands out. Read it to its end, best in a thread of
    /// its own: once the pipe's buffer (64 KiB on Linux) is full the helper stalls on its next
    /// log line.
    Piped,
}

/// Options of `capture`.
#[derive(Clone, Debug, Default)]
pub struct CaptureOptions {
    /// The applications to capture (`--bundles`); `None` keeps the helper's built-in list, an
    /// empty list matches nothing. An entry cannot hold a comma.
    pub bundles: Option<Vec<String>>,
    /// Also record the default input (`--microphone`), whose frames come as
    /// `Item::Microphone`; `None`, the default, leaves the microphone closed.
    pub microphone: Option<MicrophoneOptions>,
    /// Capture nothing while no running application matches (`--matched-only`): the helper
    /// sends "waiting" at stage "process_list" at once, and "started" when a matching
    /// application plays. Off by default: the helper then captures everything that reaches
    /// the default output until one matches.
    pub matched_only: bool,
    pub options: Options,
}

/// How `capture` records the microphone.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct MicrophoneOptions {
    /// Remove from the microphone the echo of the other side; on by default, `false` sends
    /// `--echo-cancel off`.
    pub echo_cancel: bool,
}

impl Default for MicrophoneOptions {
    fn default() -> MicrophoneOptions {
        MicrophoneOptions { echo_cancel: true }
    }
}

/// Options of `detect`.
#[derive(Clone, Debug, Default)]
pub struct DetectOptions {
    /// The applications to report (`--bundles`), as for `CaptureOptions`.
    pub bundles: Option<Vec<String>>,
    /// Time between scans (`--interval`, 0.1 to 3600 s); the helper's 2 s by default.
    pub interval: Option<Duration>,
    pub options: Options,
}

/// One frame from the helper.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum Item {
    Event(Event),
    /// The other side, what the matching applications play: mono samples at 16000 Hz;
    /// normally 1600 of them (100 ms) a frame.
    Audio(Vec<i16>),
    /// The default input, only from a capture with `CaptureOptions::microphone`: as `Audio`,
    /// the k-th frame covering the same 100 ms as the k-th `Audio`.
    Microphone(Vec<i16>),
}

/// One event: a JSON object whose "event" member names it.
#[derive(Clone, PartialEq, Eq)]
pub struct Event {
    text: String,
    name: String,
    value: Value,
}

impl Event {
    /// The event in `text`, or why `text` is not one.
    pub fn from_json(text: String) -> Result<Event, &'static str> {
        Event::parse(text).map_err(|fault| match fault {
            EventFault::NotJson(_) | EventFault::NotAnObject => "JSON frame is not a JSON object",
            EventFault::NoName => r#"JSON frame has no "event" name"#,
        })
    }

    pub(crate) fn parse(text: String) -> Result<Event, EventFault> {
        let value = Value::parse(&text).map_err(EventFault::NotJson)?;
        if value.as_object().is_none() {
            return Err(EventFault::NotAnObject);
        }
        let name = value["event"]
            .as_str()
            .ok_or(EventFault::NoName)?
            .to_owned();
        Ok(Event { text, name, value })
    }

    /// The "event" value: "ready", "processes", "started", "stopped", ...
    pub fn name(&self) -> &str {
        &self.name
    }

    /// The JSON exactly as the helper sent it.
    pub fn text(&self) -> &str {
        &self.text
    }

    /// The whole event, an object.
    pub fn value(&self) -> &Value {
        &self.value
    }

    /// The top-level member `key`: `event.get("active").and_then(Value::as_array)`.
    pub fn get(&self, key: &str) -> Option<&Value> {
        self.value.get(key)
    }

    /// The top-level member `key` when its value is a string.
    pub fn string(&self, key: &str) -> Option<String> {
        self.value[key].as_str().map(str::to_owned)
    }
}

// The text says all that the parsed value would, in a tenth of the room.
impl fmt::Debug for Event {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_tuple("Event").field(&self.text).finish()
    }
}

/// `event["processes"][0]`: the member, or `Value::Null` when there is none.
impl std::ops::Index<&str> for Event {
    type Output = Value;

    fn index(&self, key: &str) -> &Value {
        &self.value[key]
    }
}

/// Why a JSON frame is no event.
pub(crate) enum EventFault {
    NotJson(JsonError),
    NotAnObject,
    NoName,
}

/// The top-level member `key` of the JSON object `json` when its value is a string; `None`
/// when there is none or `json` is not a JSON object. Reads `check`'s and `permission`'s
/// lines too: `string_member(&line, "system_audio")`; `line.parse::<Value>()` reads all of it.
pub fn string_member(json: &str, key: &str) -> Option<String> {
    Value::parse(json).ok()?[key].as_str().map(str::to_owned)
}

/// What went wrong.
#[derive(Debug)]
pub enum Error {
    /// No helper was named and there is none on the PATH.
    NoHelper,
    /// The helper could not be started (`NotFound` when the path it was given names nothing).
    Start { helper: PathBuf, source: io::Error },
    /// The private folder, the socket or the connection failed.
    Io(io::Error),
    /// The helper ended without connecting to the session, as after a usage error.
    ExitedEarly(ExitStatus),
    /// The helper neither connected nor ended in time; it has been asked to stop.
    ConnectTimeout(Duration),
    /// The helper's stream broke the frame format at byte `offset`; the session stopped it.
    Malformed { offset: u64, reason: String },
    /// `check` or `permission` failed: its status and what it wrote on standard error.
    Failed { status: ExitStatus, stderr: String },
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            Error::NoHelper => write!(
                f,
                "no helper program: {HELPER_NAME} is not on the PATH and {HELPER_VARIABLE} is not set"
            ),
            Error::Start { helper, source } => {
                write!(f, "cannot start the helper {}: {source}", helper.display())
            }
            Error::Io(error) => write!(f, "{error}"),
            Error::ExitedEarly(status) => {
                write!(f, "the helper ended without connecting ({status})")
            }
            Error::ConnectTimeout(time) => {
                write!(
                    f,
                    "the helper did not connect within {} s",
                    time.as_secs_f64()
                )
            }
            Error::Malformed { offset, reason } => {
                write!(f, "malformed frame at byte {offset}: {reason}")
            }
            Error::Failed { status, stderr } => {
                write!(f, "the helper failed ({status}): {}", stderr.trim_end())
            }
        }
    }
}

impl std::error::Error for Error {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            Error::Start { source, .. } | Error::Io(source) => Some(source),
            _ => None,
        }
    }
}

impl From<io::Error> for Error {
    fn from(error: io::Error) -> Error {
        Error::Io(error)
    }
}

/// The helper's `check` line: system version, whether capture is supported, pid, protocol.
pub fn check(options: &Options) -> Result<String, Error> {
    run_once(options, &["check".into()])
}

/// The helper's `permission` line; `request` asks for the permission first, waiting at most
/// `timeout` (the helper's 120 s by default) for an answer.
pub fn permission(
    options: &Options,
    request: bool,
    timeout: Option<Duration>,
) -> Result<String, Error> {
    let mut arguments: Vec<OsString> = vec!["permission".into()];
    if request {
        arguments.push("--request".into());
    }
    if let Some(timeout) = timeout {
        arguments.extend(["--timeout".into(), seconds(timeout)]);
    }
    run_once(options, &arguments)
}

/// Starts a capture of the matching applications' audio, and of the microphone when
/// `options.microphone` asks for it.
pub fn capture(options: &CaptureOptions) -> Result<Session, Error> {
    let mut arguments = Vec::new();
    push_bundles(&mut arguments, &options.bundles);
    if options.matched_only {
        arguments.push("--matched-only".into());
    }
    if let Some(microphone) = &options.microphone {
        arguments.push("--microphone".into());
        if !microphone.echo_cancel {
            arguments.extend(["--echo-cancel".into(), "off".into()]);
        }
    }
    Session::start(&options.options, "capture", arguments)
}

/// Starts reporting which matching applications use audio.
pub fn detect(options: &DetectOptions) -> Result<Session, Error> {
    let mut arguments = Vec::new();
    push_bundles(&mut arguments, &options.bundles);
    if let Some(interval) = options.interval {
        arguments.extend(["--interval".into(), seconds(interval)]);
    }
    Session::start(&options.options, "detect", arguments)
}

fn push_bundles(arguments: &mut Vec<OsString>, bundles: &Option<Vec<String>>) {
    if let Some(bundles) = bundles {
        arguments.extend(["--bundles".into(), bundles.join(",").into()]);
    }
}

/// Seconds as the helper reads them: a plain decimal number.
fn seconds(time: Duration) -> OsString {
    time.as_secs_f64().to_string().into()
}

/// The helper program: `Options::helper`, else `$VASKEREL_AUDIO_HELPER`, else `vaskerel-audio`
/// on the PATH. The variables are the helper's: `Options::envs` overrides ours (an empty
/// value counts as unset), as it does for the helper.
pub(crate) fn helper_path(options: &Options) -> Result<PathBuf, Error> {
    let variable = |name: &str| {
        options
            .envs
            .iter()
            .rev()
            .find(|(key, _)| key == name)
            .map(|(_, value)| value.clone())
            .or_else(|| std::env::var_os(name))
    };
    find_helper(
        options.helper.as_deref(),
        variable(HELPER_VARIABLE),
        variable("PATH"),
    )
}

fn find_helper(
    helper: Option<&Path>,
    variable: Option<OsString>,
    path: Option<OsString>,
) -> Result<PathBuf, Error> {
    if let Some(helper) = helper {
        return Ok(helper.to_owned());
    }
    match variable {
        Some(named) if !named.is_empty() => return Ok(named.into()),
        _ => {}
    }
    // As execvp looks: an empty entry is the current folder.
    let path = path.unwrap_or_default();
    std::env::split_paths(&path)
        .map(|dir| {
            if dir.as_os_str().is_empty() {
                PathBuf::from(".")
            } else {
                dir
            }
        })
        .map(|dir| dir.join(HELPER_NAME))
        .find(|candidate| {
            std::fs::metadata(candidate).map_or(false, |meta| {
                meta.is_file() && meta.permissions().mode() & 0o111 != 0
            })
        })
        .ok_or(Error::NoHelper)
}

pub(crate) fn command(options: &Options, helper: &OsStr) -> Command {
    let mut command = Command::new(helper);
    command
        .envs(options.envs.iter().map(|(k, v)| (k, v)))
        .stdin(Stdio::null());
    command
}

fn run_once(options: &Options, arguments: &[OsString]) -> Result<String, Error> {
    let helper = helper_path(options)?;
    let output = command(options, helper.as_os_str())
        .args(arguments)
        .output()
        .map_err(|source| Error::Start { helper, source })?;
    let stdout = String::from_utf8_lossy(&output.stdout);
    let line = stdout.lines().next().unwrap_or("").trim();
    if !output.status.success() || line.is_empty() {
        let stderr = String::from_utf8_lossy(&output.stderr).into_owned();
        return Err(Error::Failed {
            status: output.status,
            stderr,
        });
    }
    Ok(line.to_owned())
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::fs;

    #[test]
    fn the_helper_is_the_option_else_the_variable_else_the_first_program_on_the_path() {
        let root =
            std::env::temp_dir().join(format!("vaskerel-rust-lookup-{}", std::process::id()));
        let folder = |name: &str| {
            let dir = root.join(name);
            fs::create_dir_all(&dir).unwrap();
            dir
        };
        let program = |dir: &Path, mode: u32| {
            let file = dir.join(HELPER_NAME);
            fs::write(&file, "#!/bin/sh\n").unwrap();
            fs::set_permissions(&file, fs::Permissions::from_mode(mode)).unwrap();
            file
        };
        let empty = folder("empty");
        let not_executable = folder("not-executable");
        program(&not_executable, 0o644);
        let a_folder = folder("a-folder");
        fs::create_dir_all(a_folder.join(HELPER_NAME)).unwrap();
        let first = folder("first");
        let found = program(&first, 0o755);
        let second = folder("second");
        program(&second, 0o700);
        let path = |dirs: &[&Path]| Some(std::env::join_paths(dirs).unwrap());
        let everything = path(&[&empty, &not_executable, &a_folder, &first, &second]);
        let given = PathBuf::from("/given/helper");

        // The option, the variable, the PATH; the path found, or None for Error::NoHelper.
        type Case<'a> = (
            Option<&'a Path>,
            Option<&'a str>,
            Option<OsString>,
            Option<PathBuf>,
        );
        let cases: Vec<Case> = vec![
            (
                Some(&given),
                Some("/named"),
                everything.clone(),
                Some(given.clone()),
            ),
            (
                None,
                Some("/named"),
                everything.clone(),
                Some("/named".into()),
            ),
            (None, Some(""), everything.clone(), Some(found.clone())),
            (None, None, everything, Some(found)),
            (
                None,
                None,
                path(&[&empty, &not_executable, &a_folder]),
                None,
            ),
            (None, None, path(&[&empty]), None),
            (None, None, None, None),
        ];
        for (helper, variable, path, expected) in cases {
            let got = find_helper(helper, variable.map(OsString::from), path.clone());
            match (&got, &expected) {
                (Ok(got), Some(expected)) if got == expected => {}
                (Err(Error::NoHelper), None) => {}
                _ => panic!("{helper:?} {variable:?} {path:?}: {got:?}, not {expected:?}"),
            }
        }
        fs::remove_dir_all(&root).unwrap();
    }
}
