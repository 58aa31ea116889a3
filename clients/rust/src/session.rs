//! One run of the helper in detect or capture mode: its private folder and socket, the
//! process and its connection.

use std::ffi::OsString;
use std::io::{self, ErrorKind, Read};
use std::os::raw::{c_int, c_short, c_ulong};
use std::os::unix::fs::DirBuilderExt;
use std::os::unix::io::AsRawFd;
use std::os::unix::net::{UnixListener, UnixStream};
use std::os::unix::process::CommandExt;
use std::path::{Path, PathBuf};
use std::process::{Child, ChildStderr, Command, ExitStatus, Stdio};
use std::sync::atomic::{AtomicBool, AtomicU32, Ordering};
use std::sync::{Arc, Mutex, MutexGuard, PoisonError};
use std::time::{Duration, Instant, SystemTime, UNIX_EPOCH};

use crate::{command, helper_path, Error, Event, FrameDecoder, HelperStderr, Item, Options};

/// How long the helper may take to connect.
const CONNECT_TIMEOUT: Duration = Duration::from_secs(10);
/// The helper needs about 3.5 s at most to tear down and flush after SIGTERM; after this it
/// is killed.
const STOP_GRACE: Duration = Duration::from_secs(10);
/// A blocking read wakes up this often to see whether a stop asked from another thread has
/// outlived its grace.
const STOP_CHECK: Duration = Duration::from_secs(1);
/// How often the helper's end is looked for once its stream is over.
const REAP_POLL: Duration = Duration::from_millis(5);
const SIGTERM: c_int = 15;
const POLLIN: c_short = 1;
/// How soon the watcher of a connection leaves after the session stopped waiting for one.
const WATCH_POLL_MS: c_int = 50;
const FOLDER_PREFIX: &str = "vaskerel-client-";

#[repr(C)]
struct PollFd {
    fd: c_int,
    events: c_short,
    revents: c_short,
}

// From the C library, which the standard library links anyway.
extern "C" {
    fn kill(pid: c_int, signal: c_int) -> c_int;
    fn setsid() -> c_int;
    fn poll(fds: *mut PollFd, count: c_ulong, timeout_ms: c_int) -> c_int;
}

/// How a session ended: the helper's exit status, the events that were still to come when
/// `wait` or `stop` was called (normally ending with "stopped"; audio is dropped), and the
/// fault of the stream met while reading them, if any.
#[derive(Debug)]
pub struct Stop {
    pub status: ExitStatus,
    pub events: Vec<Event>,
    pub error: Option<Error>,
}

/// A folder only we can enter, removed with everything in it when dropped.
struct PrivateFolder {
    path: PathBuf,
    // None when no shell could start: the session works all the same, but a process ended
    // before its helper connected then leaves the folder behind.
    _guard: Option<Guard>,
}

impl PrivateFolder {
    fn new(parent: &Path) -> io::Result<PrivateFolder> {
        PrivateFolder::guarded_by(parent, Path::new(GUARD_SHELL))
    }

    fn guarded_by(parent: &Path, shell: &Path) -> io::Result<PrivateFolder> {
        static COUNT: AtomicU32 = AtomicU32::new(0);
        let nanos = SystemTime::now()
            .duration_since(UNIX_EPOCH)
            .map_or(0, |t| t.subsec_nanos());
        loop {
            let name = format!(
                "{FOLDER_PREFIX}{}-{}-{}",
                std::process::id(),
                COUNT.fetch_add(1, Ordering::Relaxed),
                nanos
            );
            let path = parent.join(name);
            // The guard first: there is no moment when the folder exists unguarded.
            let guard = Guard::spawn(shell, &path);
            // Made at mode 0700 and never taken over: nobody else can reach or replace the socket.
            match std::fs::DirBuilder::new().mode(0o700).create(&path) {
                Ok(()) => {
                    return Ok(PrivateFolder {
                        path,
                        _guard: guard,
                    })
                }
                // Not ours: its guard goes (dropped, so killed) before it could remove it.
                Err(error) if error.kind() == ErrorKind::AlreadyExists => continue,
                Err(error) => return Err(error),
            }
        }
    }
}

impl Drop for PrivateFolder {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.path);
        // Then the guard, a field, is dropped.
    }
}

/// Removes the folder if this process ends while the folder exists: SIGTERM and SIGINT run
/// no destructor, and a library installs no signal handler behind the application's back.
/// A shell waits on a pipe whose write end only this process holds (close-on-exec, so not
/// the helper either); the kernel closes it however the process ends, even by SIGKILL, and
/// the shell then removes the folder. In a session of its own, and ignoring the terminal's
/// signals besides, it outlives a Ctrl-C, a hangup or a SIGKILL sent to our process group.
struct Guard {
    child: Child,
}

/// The folder is `$0`, an argument: never part of the script.
const GUARD_SCRIPT: &str = r#"trap "" INT TERM HUP QUIT; read _; rm -rf -- "$0""#;
const GUARD_SHELL: &str = "/bin/sh";

impl Guard {
    fn spawn(shell: &Path, folder: &Path) -> Option<Guard> {
        // Absolute, as the guard runs in "/": a mount is not kept busy by it.
        let folder = if folder.is_absolute() {
            folder.to_owned()
        } else {
            std::env::current_dir().ok()?.join(folder)
        };
        let mut command = Command::new(shell);
        command
            .arg("-c")
            .arg(GUARD_SCRIPT)
            .arg(folder)
            .env_clear()
            .env("PATH", "/usr/bin:/bin")
            .current_dir("/")
            .stdin(Stdio::piped())
            // Nothing of ours: a reader of our output must not wait for the guard's end.
            .stdout(Stdio::null())
            .stderr(Stdio::null());
        unsafe {
            command.pre_exec(|| {
                // Cannot fail in a child that just forked; no cause to give up the guard.
                setsid();
                Ok(())
            });
        }
        command.spawn().ok().map(|child| Guard { child })
    }
}

impl Drop for Guard {
    fn drop(&mut self) {
        // Killed rather than let go by closing its pipe: it then removes nothing, not even
        // whatever someone may have made at the path since. The wait is only for the kill,
        // which a shell blocked in a read takes at once; no zombie stays.
        let _ = self.child.kill();
        let _ = self.child.wait();
    }
}

/// What the session and its stoppers share. The pid is signalled only under the lock and
/// while `reaped` is false, and the session reaps only under the lock, so a signal never
/// reaches a process that took over the pid.
#[derive(Debug)]
struct Process {
    pid: u32,
    reaped: bool,
    // Set by the SIGTERM: when the helper is killed if it has not ended.
    kill_at: Option<Instant>,
}

fn lock(process: &Mutex<Process>) -> MutexGuard<'_, Process> {
    // Nothing that holds the lock can panic half-way, so a poisoned state is whole.
    process.lock().unwrap_or_else(PoisonError::into_inner)
}

/// Asks a session's helper to stop, from any thread: `Session::stopper`.
#[derive(Clone, Debug)]
pub struct Stopper {
    process: Arc<Mutex<Process>>,
}

impl Stopper {
    /// Sends the helper SIGTERM: it sends "stopped" as its last frame and closes the stream,
    /// which ends the session's iteration in whichever thread runs it; `wait` then returns
    /// the exit status. The session kills the helper if it has not ended 10 s later. Does
    /// nothing when the helper was asked before or has ended.
    pub fn stop(&self) {
        let mut process = lock(&self.process);
        if process.reaped || process.kill_at.is_some() {
            return;
        }
        process.kill_at = Some(Instant::now() + STOP_GRACE);
        unsafe {
            kill(process.pid as c_int, SIGTERM);
        }
    }
}

/// Removes the socket and its folder as soon as the helper's connection waits, iterated or
/// not: the kernel holds a waiting connection, which needs the path no more. Should no thread
/// start, the first `next()` removes them.
fn watch_for_connection(
    listener: &Arc<UnixListener>,
    folder: &Arc<Mutex<Option<PrivateFolder>>>,
    accepting: &Arc<AtomicBool>,
) {
    let (listener, folder, accepting) = (
        Arc::clone(listener),
        Arc::clone(folder),
        Arc::clone(accepting),
    );
    let _ = std::thread::Builder::new()
        .name("vaskerel-watch".into())
        .spawn(move || {
            // Looks now and then whether the session still waits for the connection.
            while accepting.load(Ordering::Relaxed) {
                let mut fd = PollFd {
                    fd: listener.as_raw_fd(),
                    events: POLLIN,
                    revents: 0,
                };
                if unsafe { poll(&mut fd, 1, WATCH_POLL_MS) } > 0 {
                    take_folder(&folder);
                    return;
                }
            }
        });
}

/// Removes the folder, under the lock: whoever finds it taken knows that it is gone.
fn take_folder(folder: &Mutex<Option<PrivateFolder>>) {
    let mut folder = folder.lock().unwrap_or_else(PoisonError::into_inner);
    *folder = None;
}

enum State {
    Accepting {
        listener: Arc<UnixListener>,
        deadline: Instant,
    },
    Streaming(UnixStream),
    Done,
}

/// A running helper in detect or capture mode. As an iterator it yields the helper's frames
/// until the helper closes the stream; a fault of the session (the helper ended without
/// connecting, did not connect in time, broke the frame format; the connection failed) is
/// the last item, an `Err`. Dropping a session that still runs stops the helper, killing it
/// when it does not end in time, and removes the private folder.
pub struct Session {
    child: Child,
    status: Option<ExitStatus>,
    process: Arc<Mutex<Process>>,
    state: State,
    // Taken, and so removed, by whichever comes first: the session, or its watcher once a
    // connection waits.
    folder: Arc<Mutex<Option<PrivateFolder>>>,
    // Ends the watcher.
    accepting: Arc<AtomicBool>,
    decoder: FrameDecoder,
    buffer: Vec<u8>,
}

impl Session {
    pub(crate) fn start(
        options: &Options,
        mode: &str,
        arguments: Vec<OsString>,
    ) -> Result<Session, Error> {
        let helper = helper_path(options)?;
        let parent = options.temp_dir.clone().unwrap_or_else(std::env::temp_dir);
        let folder = PrivateFolder::new(&parent)?;
        let socket = folder.path.join("helper.sock");
        let listener = Arc::new(UnixListener::bind(&socket)?);
        listener.set_nonblocking(true)?;
        let folder = Arc::new(Mutex::new(Some(folder)));
        let mut command = command(options, helper.as_os_str());
        command
            .arg(mode)
            .arg("--socket")
            .arg(&socket)
            .args(arguments)
            .stderr(match options.stderr {
                HelperStderr::Inherit => Stdio::inherit(),
                HelperStderr::Null => Stdio::null(),
                HelperStderr::Piped => Stdio::piped(),
            });
        // A session of its own: a Ctrl-C in the terminal reaches only the parent, which decides
        // what the helper is told.
        unsafe {
            command.pre_exec(|| {
                if setsid() == -1 {
                    return Err(io::Error::last_os_error());
                }
                Ok(())
            });
        }
        let child = command
            .spawn()
            .map_err(|source| Error::Start { helper, source })?;
        let process = Arc::new(Mutex::new(Process {
            pid: child.id(),
            reaped: false,
            kill_at: None,
        }));
        let accepting = Arc::new(AtomicBool::new(true));
        watch_for_connection(&listener, &folder, &accepting);
        Ok(Session {
            child,
            status: None,
            process,
            state: State::Accepting {
                listener,
                deadline: Instant::now() + CONNECT_TIMEOUT,
            },
            folder,
            accepting,
            decoder: FrameDecoder::new(),
            buffer: vec![0; 1 << 16],
        })
    }

    /// The helper's process id.
    pub fn pid(&self) -> u32 {
        self.child.id()
    }

    /// A handle that asks the helper to stop from another thread, while this one iterates.
    pub fn stopper(&self) -> Stopper {
        Stopper {
            process: Arc::clone(&self.process),
        }
    }

    /// The helper's standard error, once, with `HelperStderr::Piped`; `None` otherwise.
    pub fn take_stderr(&mut self) -> Option<ChildStderr> {
        self.child.stderr.take()
    }

    /// Asks the helper to stop (SIGTERM), as `Stopper::stop` does.
    pub fn terminate(&mut self) {
        self.stopper().stop();
    }

    /// Reads what remains of the stream, keeping the events, then waits for the helper to
    /// end. For a helper that ends by itself; `stop` asks it first.
    pub fn wait(&mut self) -> Result<Stop, Error> {
        let mut events = Vec::new();
        let mut error = None;
        for item in self.by_ref() {
            match item {
                Ok(Item::Event(event)) => events.push(event),
                Ok(Item::Audio(_) | Item::Microphone(_)) => {}
                Err(fault) => error = Some(fault),
            }
        }
        let status = self.reap()?;
        self.remove_folder();
        Ok(Stop {
            status,
            events,
            error,
        })
    }

    /// Asks the helper to stop and waits for it: `terminate`, then `wait`.
    pub fn stop(&mut self) -> Result<Stop, Error> {
        self.terminate();
        self.wait()
    }

    /// The socket and its folder go; nobody connects any more.
    fn remove_folder(&mut self) {
        self.accepting.store(false, Ordering::Relaxed);
        take_folder(&self.folder);
    }

    /// Whether the helper has ended, reaping it if it has.
    fn reaped(&mut self) -> io::Result<bool> {
        try_reap(&mut self.child, &mut self.status, &self.process)
    }

    /// Kills the helper once a stop has outlived its grace.
    fn kill_if_overdue(&mut self) {
        let process = lock(&self.process);
        match process.kill_at {
            Some(at) if !process.reaped && Instant::now() >= at => {
                let _ = self.child.kill();
            }
            _ => {}
        }
    }

    fn kill_at(&self) -> Option<Instant> {
        lock(&self.process).kill_at
    }

    /// The exit status, once the helper has ended. It is polled for rather than waited for:
    /// a blocking wait would reap without the lock, or hold the lock against a stopper.
    fn reap(&mut self) -> Result<ExitStatus, Error> {
        while !self.reaped()? {
            self.kill_if_overdue();
            std::thread::sleep(REAP_POLL);
        }
        Ok(self.status.expect("reaped"))
    }

    /// Waits for the helper's connection, unless it came already.
    fn accept(&mut self) -> Result<(), Error> {
        let (listener, deadline) = match &self.state {
            State::Accepting { listener, deadline } => (listener, *deadline),
            _ => return Ok(()),
        };
        loop {
            // Looked at before accepting, so that a connection made just before an exit counts.
            let exited = try_reap(&mut self.child, &mut self.status, &self.process)?;
            match listener.accept() {
                Ok((stream, _)) => {
                    stream.set_nonblocking(false)?;
                    self.state = State::Streaming(stream);
                    // Nobody else may connect: the socket and its folder can go.
                    self.remove_folder();
                    return Ok(());
                }
                Err(error) if error.kind() == ErrorKind::WouldBlock => {}
                Err(error) if error.kind() == ErrorKind::Interrupted => continue,
                Err(error) => return Err(error.into()),
            }
            if exited {
                return Err(Error::ExitedEarly(self.status.expect("reaped")));
            }
            let now = Instant::now();
            if now >= deadline {
                self.terminate();
                return Err(Error::ConnectTimeout(CONNECT_TIMEOUT));
            }
            // Wakes up for the connection at once, and now and then to see whether the helper
            // is still there.
            let wait = (deadline - now).min(Duration::from_millis(50));
            let mut fd = PollFd {
                fd: listener.as_raw_fd(),
                events: POLLIN,
                revents: 0,
            };
            unsafe {
                poll(&mut fd, 1, wait.as_millis() as c_int + 1);
            }
        }
    }

    fn read_item(&mut self) -> Result<Option<Item>, Error> {
        self.accept()?;
        loop {
            if let Some(item) = self.decoder.next_item()? {
                return Ok(Some(item));
            }
            // Blocks until data comes, waking up now and then: a stop may have been asked
            // from another thread, and its grace run out.
            self.kill_if_overdue();
            let now = Instant::now();
            let timeout = match self.kill_at() {
                Some(at) if at > now => (at - now).min(STOP_CHECK),
                _ => STOP_CHECK,
            };
            let stream = match &mut self.state {
                State::Streaming(stream) => stream,
                _ => return Ok(None),
            };
            stream.set_read_timeout(Some(timeout))?;
            match stream.read(&mut self.buffer) {
                Ok(0) => {
                    self.decoder.finish()?;
                    return Ok(None);
                }
                Ok(count) => self.decoder.feed(&self.buffer[..count]),
                Err(error)
                    if matches!(
                        error.kind(),
                        ErrorKind::WouldBlock | ErrorKind::TimedOut | ErrorKind::Interrupted
                    ) => {}
                Err(error) => return Err(error.into()),
            }
        }
    }
}

fn try_reap(
    child: &mut Child,
    status: &mut Option<ExitStatus>,
    process: &Mutex<Process>,
) -> io::Result<bool> {
    if status.is_none() {
        let mut process = lock(process);
        if let Some(exit) = child.try_wait()? {
            process.reaped = true;
            *status = Some(exit);
        }
    }
    Ok(status.is_some())
}

impl Iterator for Session {
    type Item = Result<Item, Error>;

    fn next(&mut self) -> Option<Self::Item> {
        if let State::Done = self.state {
            return None;
        }
        match self.read_item() {
            Ok(Some(item)) => Some(Ok(item)),
            Ok(None) => {
                self.state = State::Done;
                None
            }
            Err(error) => {
                // Closing the connection stops the helper too, but a helper that never
                // connected or broke the format is not to be trusted with that.
                self.state = State::Done;
                self.remove_folder();
                self.terminate();
                Some(Err(error))
            }
        }
    }
}

impl Drop for Session {
    fn drop(&mut self) {
        self.state = State::Done; // closes the connection
        self.terminate();
        let _ = self.reap();
        self.remove_folder();
    }
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::os::unix::fs::PermissionsExt;

    fn scratch(name: &str) -> PathBuf {
        let path =
            std::env::temp_dir().join(format!("vaskerel-rust-unit-{}-{name}", std::process::id()));
        let _ = std::fs::remove_dir_all(&path);
        std::fs::create_dir_all(&path).unwrap();
        path
    }

    fn exists(pid: u32) -> bool {
        Path::new(&format!("/proc/{pid}")).exists()
    }

    #[test]
    fn a_folder_is_private_and_goes_with_its_guard_or_without_one() {
        let parent = scratch("folders");
        // The shell, and whether a guard starts.
        for (shell, guarded) in [(GUARD_SHELL, true), ("/nonexistent/sh", false)] {
            let folder = PrivateFolder::guarded_by(&parent, Path::new(shell)).unwrap();
            let mode = std::fs::metadata(&folder.path)
                .unwrap()
                .permissions()
                .mode();
            assert_eq!(mode & 0o777, 0o700, "{shell}");
            let guard = folder._guard.as_ref().map(|guard| guard.child.id());
            assert_eq!(guard.is_some(), guarded, "{shell}");
            let path = folder.path.clone();
            drop(folder);
            assert!(!path.exists(), "{shell}");
            // Reaped: not even a zombie.
            assert!(!guard.map_or(false, exists), "{shell}");
        }
        std::fs::remove_dir_all(&parent).unwrap();
    }

    #[test]
    fn a_guard_whose_pipe_closes_removes_its_folder_whatever_the_name_holds() {
        // A name that a script built from it would run or split.
        let parent = scratch("a b'$(touch x)\"; rm -rf y");
        let beside = parent.join("beside");
        std::fs::write(&beside, "").unwrap();
        let mut folder = PrivateFolder::new(&parent).unwrap();
        std::fs::write(folder.path.join("helper.sock"), "").unwrap();
        let mut guard = folder._guard.take().expect("a guard");
        // As when this process ends: the pipe closes, with no kill.
        drop(guard.child.stdin.take());
        let status = guard.child.wait().unwrap();
        assert!(status.success(), "{status}");
        assert!(!folder.path.exists());
        let mut rest: Vec<_> = std::fs::read_dir(&parent)
            .unwrap()
            .map(|entry| entry.unwrap().path())
            .collect();
        rest.sort();
        assert_eq!(rest, [beside]);
        // Reaped: its drop sends no signal.
        drop(guard);
        drop(folder);
        std::fs::remove_dir_all(&parent).unwrap();
    }
}
