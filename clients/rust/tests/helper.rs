//! The client against the real program and a private headless PipeWire, with copies of
//! `pw-cat` as fake meeting applications. CTest names the program in VASKEREL_AUDIO and the
//! server's folder in VASKEREL_PIPEWIRE_RUNTIME_DIR; without them these tests say so and skip.

use std::ffi::OsString;
use std::fs;
use std::io::{BufRead, BufReader, Write};
use std::os::unix::fs::PermissionsExt;
use std::os::unix::process::{CommandExt, ExitStatusExt};
use std::path::{Path, PathBuf};
use std::process::{Child, Command, Stdio};
use std::sync::atomic::{AtomicU32, Ordering};
use std::sync::mpsc;
use std::thread;
use std::time::{Duration, Instant};

use vaskerel_audio_client::{
    capture, check, detect, permission, string_member, CaptureOptions, DetectOptions, Error, Event,
    HelperStderr, Item, MicrophoneOptions, Options, Session, Stopper, Value, SAMPLE_RATE,
};

mod pipewire;
use pipewire::{write_tone, VirtualInput};

extern "C" {
    fn kill(pid: i32, signal: i32) -> i32;
    fn signal(signal: i32, handler: usize) -> usize;
    fn setpgid(pid: i32, pgid: i32) -> i32;
    fn inotify_init1(flags: i32) -> i32;
    fn inotify_add_watch(fd: i32, path: *const std::os::raw::c_char, mask: u32) -> i32;
    fn poll(fds: *mut PollFd, count: u64, timeout_ms: i32) -> i32;
}
#[repr(C)]
struct PollFd {
    fd: i32,
    events: i16,
    revents: i16,
}
const SIG_DFL: usize = 0;
const SIGINT: i32 = 2;
const SIGTERM: i32 = 15;
const SIGKILL: i32 = 9;
/// A bound for anything that should happen by itself, so that a fault fails instead of
/// hanging.
const RUN_TIMEOUT: Duration = Duration::from_secs(60);
/// How long the guard of a folder may take to remove it once its parent has gone.
const GUARD_TIMEOUT: Duration = Duration::from_secs(10);

struct Setup {
    helper: PathBuf,
    runtime_dir: OsString,
}

fn setup(test: &str) -> Option<Setup> {
    match (
        std::env::var_os("VASKEREL_AUDIO"),
        std::env::var_os("VASKEREL_PIPEWIRE_RUNTIME_DIR"),
    ) {
        (Some(helper), Some(runtime_dir)) => Some(Setup {
            helper: helper.into(),
            runtime_dir,
        }),
        _ => {
            // Straight to the stream: the harness would swallow eprintln! of a passing test.
            let _ = writeln!(
                std::io::stderr(),
                "{test}: skipped, VASKEREL_AUDIO and VASKEREL_PIPEWIRE_RUNTIME_DIR are not set \
                 (ctest sets them: ctest -R clients_rust)"
            );
            None
        }
    }
}

impl Setup {
    fn envs(&self) -> Vec<(OsString, OsString)> {
        vec![
            ("XDG_RUNTIME_DIR".into(), self.runtime_dir.clone()),
            ("PIPEWIRE_RUNTIME_DIR".into(), self.runtime_dir.clone()),
        ]
    }

    /// Options whose private folders go to `folder`, so that a test sees what is left there.
    fn options(&self, folder: &Folder) -> Options {
        Options {
            helper: Some(self.helper.clone()),
            envs: self.envs(),
            temp_dir: Some(folder.0.clone()),
            ..Default::default()
        }
    }
}

/// A scratch folder of one test, removed at its end.
struct Folder(PathBuf);

impl Folder {
    fn new() -> Folder {
        static COUNT: AtomicU32 = AtomicU32::new(0);
        let n = COUNT.fetch_add(1, Ordering::Relaxed);
        let path =
            std::env::temp_dir().join(format!("vaskerel-rust-test-{}-{n}", std::process::id()));
        fs::create_dir(&path).expect("scratch folder");
        Folder(path)
    }

    fn entries(&self) -> Vec<PathBuf> {
        fs::read_dir(&self.0)
            .unwrap()
            .map(|entry| entry.unwrap().path())
            .collect()
    }
}

/// The sessions' private folders still in `folder`.
fn leftovers(folder: &Folder) -> Vec<PathBuf> {
    let ours = |path: &PathBuf| {
        path.file_name().map_or(false, |name| {
            name.to_string_lossy().starts_with("vaskerel-client-")
        })
    };
    folder.entries().into_iter().filter(ours).collect()
}

impl Drop for Folder {
    fn drop(&mut self) {
        let _ = fs::remove_dir_all(&self.0);
    }
}

/// A copy of pw-cat under `name`, playing a stereo tone at 0.5 of full scale.
struct FakeApp {
    child: Child,
    name: String,
}

impl FakeApp {
    fn start(setup: &Setup, folder: &Folder, name: &str, frequency: u32) -> FakeApp {
        let pw_cat = std::env::split_paths(&std::env::var_os("PATH").unwrap_or_default())
            .map(|dir| dir.join("pw-cat"))
            .find(|path| path.is_file())
            .expect("pw-cat on the PATH");
        let program = folder.0.join(name);
        fs::copy(pw_cat, &program).unwrap();
        let tone = folder.0.join(format!("{name}.wav"));
        write_tone(&tone, frequency, 0.5, 2, 30);
        let child = Command::new(&program)
            .arg("--playback")
            .arg(&tone)
            .envs(setup.envs())
            .env_remove("PIPEWIRE_REMOTE")
            .spawn()
            .expect("fake application");
        FakeApp {
            child,
            name: name.into(),
        }
    }

    fn pid(&self) -> u32 {
        self.child.id()
    }

    /// How the helper lists it while it plays (sorted keys, no spaces).
    fn playing_entry(&self) -> String {
        format!(
            r#""name":"{}","output":true,"pid":{}}}"#,
            self.name,
            self.pid()
        )
    }
}

impl Drop for FakeApp {
    fn drop(&mut self) {
        let _ = self.child.kill();
        let _ = self.child.wait();
    }
}

/// Peak amplitude (1.0 = full scale) of a sine at `frequency`: one Hann-windowed DFT bin.
fn amplitude(samples: &[i16], frequency: f64) -> f64 {
    let n = samples.len() as f64;
    let (mut re, mut im, mut window_sum) = (0.0, 0.0, 0.0);
    for (i, &sample) in samples.iter().enumerate() {
        let i = i as f64;
        let window = 0.5 - 0.5 * (2.0 * std::f64::consts::PI * i / (n - 1.0)).cos();
        let phase = 2.0 * std::f64::consts::PI * frequency * i / f64::from(SAMPLE_RATE);
        re += window * f64::from(sample) * phase.cos();
        im -= window * f64::from(sample) * phase.sin();
        window_sum += window;
    }
    2.0 * re.hypot(im) / window_sum / 32768.0
}

/// The session's items until `done` says so or the stream ends. A helper that neither gets
/// there nor ends within RUN_TIMEOUT is asked to stop, so the test fails instead of hanging.
fn read_until(
    session: &mut Session,
    mut done: impl FnMut(&Item) -> bool,
) -> Vec<Result<Item, Error>> {
    let (cancel, cancelled) = mpsc::channel::<()>();
    let stopper = session.stopper();
    let watchdog = thread::spawn(move || {
        if let Err(mpsc::RecvTimeoutError::Timeout) = cancelled.recv_timeout(RUN_TIMEOUT) {
            stopper.stop();
        }
    });
    let mut items = Vec::new();
    for item in session.by_ref() {
        let finished = matches!(&item, Ok(item) if done(item));
        items.push(item);
        if finished {
            break;
        }
    }
    let _ = cancel.send(());
    watchdog.join().unwrap();
    items
}

fn events(items: &[Result<Item, Error>]) -> Vec<&Event> {
    items
        .iter()
        .filter_map(|item| match item {
            Ok(Item::Event(event)) => Some(event),
            _ => None,
        })
        .collect()
}

fn names<'a>(events: impl IntoIterator<Item = &'a Event>) -> Vec<&'a str> {
    events.into_iter().map(Event::name).collect()
}

fn is_event(item: &Item, name: &str, needle: &str, present: bool) -> bool {
    matches!(item, Item::Event(e) if e.name() == name && e.text().contains(needle) == present)
}

/// The crate's example `name`, which cargo builds beside the tests.
fn example(name: &str) -> PathBuf {
    let exe = std::env::current_exe().unwrap();
    // target/<profile>/deps/<test> -> target/<profile>/examples/<name>
    let path = exe
        .parent()
        .unwrap()
        .parent()
        .unwrap()
        .join("examples")
        .join(name);
    // `cargo test` builds the examples; a run of one test target alone does not.
    assert!(
        path.is_file(),
        "{} is not built: run cargo test",
        path.display()
    );
    path
}

/// Waits until `done` holds, looking again whenever an entry of the folder `dir` is
/// removed; whether it held within `timeout`.
fn wait_for_removals(dir: &Path, timeout: Duration, done: impl Fn() -> bool) -> bool {
    use std::io::Read;
    use std::os::unix::ffi::OsStrExt;
    use std::os::unix::io::FromRawFd;
    const IN_CLOEXEC: i32 = 0o2000000;
    const IN_NONBLOCK: i32 = 0o4000;
    const IN_DELETE: u32 = 0x200;
    let fd = unsafe { inotify_init1(IN_CLOEXEC | IN_NONBLOCK) };
    assert!(fd >= 0, "inotify: {}", std::io::Error::last_os_error());
    let mut events = unsafe { fs::File::from_raw_fd(fd) };
    // Watched before looking, so that no removal goes unseen.
    let dir = std::ffi::CString::new(dir.as_os_str().as_bytes()).unwrap();
    assert!(unsafe { inotify_add_watch(fd, dir.as_ptr(), IN_DELETE) } >= 0);
    let end = Instant::now() + timeout;
    while !done() {
        let left = end.saturating_duration_since(Instant::now());
        let mut pollfd = PollFd {
            fd,
            events: 1, // POLLIN
            revents: 0,
        };
        if unsafe { poll(&mut pollfd, 1, left.as_millis() as i32) } == 0 {
            return done();
        }
        let _ = events.read(&mut [0; 4096]);
    }
    true
}

/// Waits until the folder `path` is gone, or panics after RUN_TIMEOUT.
fn wait_until_removed(path: &Path) {
    let removed = wait_for_removals(path.parent().unwrap(), RUN_TIMEOUT, || !path.exists());
    assert!(removed, "{} still there", path.display());
}

/// Waits, with the program's own detect mode, until `app` plays.
fn wait_until_playing(setup: &Setup, folder: &Folder, app: &FakeApp) {
    let mut session = detect(&DetectOptions {
        bundles: Some(vec![app.name.clone()]),
        interval: Some(Duration::from_millis(100)),
        options: setup.options(folder),
    })
    .unwrap();
    let entry = app.playing_entry();
    let items = read_until(&mut session, |item| {
        is_event(item, "processes", &entry, true)
    });
    let last = items.last().and_then(|item| item.as_ref().ok());
    assert!(
        matches!(last, Some(item) if is_event(item, "processes", &entry, true)),
        "{} never played: {items:?}",
        app.name
    );
    assert!(session.stop().unwrap().status.success());
}

/// Stops a capture whose `items` were read without a fault; its events, which must be
/// "ready", "started" and "stopped".
fn stop_capture(session: &mut Session, items: &[Result<Item, Error>]) -> Vec<Event> {
    assert!(items.iter().all(Result::is_ok), "{items:?}");
    let end = session.stop().unwrap();
    assert_eq!(end.status.code(), Some(0));
    assert!(end.error.is_none(), "{:?}", end.error);
    let all: Vec<Event> = events(items)
        .into_iter()
        .cloned()
        .chain(end.events)
        .collect();
    assert_eq!(names(&all), ["ready", "started", "stopped"]);
    all
}

/// A fake application `name` playing 1 kHz, and a capture of it that has just started.
fn capture_playing(setup: &Setup, folder: &Folder, name: &str) -> (FakeApp, Session) {
    let app = FakeApp::start(setup, folder, name, 1000);
    wait_until_playing(setup, folder, &app);
    let session = capture(&CaptureOptions {
        bundles: Some(vec![app.name.clone()]),
        options: setup.options(folder),
        ..Default::default()
    })
    .unwrap();
    (app, session)
}

#[test]
fn check_and_permission_print_one_line() {
    let setup = match setup("check_and_permission_print_one_line") {
        Some(setup) => setup,
        None => return,
    };
    let folder = Folder::new();
    let options = setup.options(&folder);

    let line = check(&options).unwrap();
    assert!(
        line.starts_with('{') && line.contains(r#""protocol":1"#),
        "{line}"
    );
    assert!(string_member(&line, "macos").is_some(), "{line}");

    let line = permission(&options, true, Some(Duration::from_secs(5))).unwrap();
    assert_eq!(
        string_member(&line, "system_audio").as_deref(),
        Some("granted"),
        "{line}"
    );
    assert!(line.contains(r#""asked":false"#), "{line}");

    match permission(&options, false, Some(Duration::ZERO)) {
        Err(Error::Failed { status, stderr }) => {
            assert_eq!(status.code(), Some(64));
            assert!(stderr.contains("--timeout"), "{stderr}");
        }
        other => panic!("a usage error came back as {other:?}"),
    }
}

#[test]
fn capture_of_a_fake_application_reaches_the_samples() {
    let setup = match setup("capture_of_a_fake_application_reaches_the_samples") {
        Some(setup) => setup,
        None => return,
    };
    let folder = Folder::new();
    let (app, mut session) = capture_playing(&setup, &folder, "rust-test-tone");
    let mut samples = Vec::new();
    let items = read_until(&mut session, |item| {
        if let Item::Audio(audio) = item {
            samples.extend_from_slice(audio);
        }
        samples.len() >= SAMPLE_RATE as usize // one second
    });
    let all = stop_capture(&mut session, &items);
    let started = &all[1];
    assert_eq!(started.string("source").as_deref(), Some("process"));
    let pids: Vec<Option<i64>> = started["processes"]
        .as_array()
        .map(|pids| pids.iter().map(Value::as_i64).collect())
        .unwrap_or_default();
    assert_eq!(pids, [Some(i64::from(app.pid()))], "{}", started.text());
    assert_eq!(started["output_rate"].as_i64(), Some(16000));
    assert_eq!(started["tap_channels"].as_i64(), Some(2));
    let input_rate = started["input_rate"].as_i64().unwrap_or(0);
    assert!((8000..=384000).contains(&input_rate), "{}", started.text());
    assert_eq!(all[2].string("reason").as_deref(), Some("SIGTERM"));
    assert_eq!(
        all[2]["cleanup"]["tap_removed"].as_bool(),
        Some(true),
        "{}",
        all[2].text()
    );

    // The last quarter of a second: the app plays 0.5 of full scale; swapped bytes or a wrong
    // scale would not.
    let tail = &samples[samples.len() - 4000..];
    let level = amplitude(tail, 1000.0);
    assert!(
        (20.0 * (level / 0.5).log10()).abs() < 1.0,
        "1 kHz at {level}"
    );
    assert!(amplitude(tail, 440.0) < 0.01);
    assert_eq!(leftovers(&folder), Vec::<PathBuf>::new());
}

#[test]
fn capture_with_a_virtual_microphone_brings_each_tone_in_its_own_frames_in_step() {
    let setup = match setup("capture_with_a_virtual_microphone_brings_each_tone_in_its_own_frames")
    {
        Some(setup) => setup,
        None => return,
    };
    let folder = Folder::new();
    let envs = setup.envs();
    let _input = VirtualInput::start(
        &envs,
        &folder.0,
        "rust-test-input",
        "Rust Test Microphone",
        600,
        0.4,
    );
    let app = FakeApp::start(&setup, &folder, "rust-test-mic-app", 1000);
    wait_until_playing(&setup, &folder, &app);
    let mut session = capture(&CaptureOptions {
        bundles: Some(vec![app.name.clone()]),
        // Off: the canceller's noise suppression would wear a steady tone down.
        microphone: Some(MicrophoneOptions { echo_cancel: false }),
        options: setup.options(&folder),
        ..Default::default()
    })
    .unwrap();
    let (mut other, mut microphone) = (Vec::new(), Vec::new());
    let mut frames = [0usize; 2];
    let items = read_until(&mut session, |item| {
        if let Item::Audio(samples) = item {
            other.extend_from_slice(samples);
            frames[0] += 1;
        }
        if let Item::Microphone(samples) = item {
            microphone.extend_from_slice(samples);
            frames[1] += 1;
        }
        other.len().min(microphone.len()) >= SAMPLE_RATE as usize // one second of each
    });
    let all = stop_capture(&mut session, &items);
    let started = all[1].text();
    for part in [
        format!(r#""processes":[{}]"#, app.pid()),
        r#""microphone":{"available":true,"#.to_owned(),
        r#""echo_cancel":false,"#.to_owned(),
        r#""name":"Rust Test Microphone","#.to_owned(),
    ] {
        assert!(started.contains(&part), "{part} in {started}");
    }
    // The frames come in pairs: A0, M0, A1, M1, ...
    assert!(frames[0].abs_diff(frames[1]) <= 1, "{frames:?} frames");

    // The last quarter of a second of each: its own tone, not the other one.
    for (samples, own, level, foreign) in [
        (&other, 1000.0, 0.5, 600.0),
        (&microphone, 600.0, 0.4, 1000.0),
    ] {
        let tail = &samples[samples.len() - 4000..];
        let heard = amplitude(tail, own);
        assert!(
            (20.0 * (heard / level).log10()).abs() < 1.0,
            "{own} Hz at {heard}"
        );
        assert!(
            amplitude(tail, foreign) < 0.01,
            "{foreign} Hz in the {own} Hz side"
        );
    }
    assert_eq!(leftovers(&folder), Vec::<PathBuf>::new());
}

#[test]
fn detect_reports_an_application_and_then_its_end() {
    let setup = match setup("detect_reports_an_application_and_then_its_end") {
        Some(setup) => setup,
        None => return,
    };
    let folder = Folder::new();
    let mut app = FakeApp::start(&setup, &folder, "rust-test-detect", 440);
    let entry = app.playing_entry();
    let mut session = detect(&DetectOptions {
        bundles: Some(vec![app.name.clone()]),
        interval: Some(Duration::from_millis(100)),
        options: setup.options(&folder),
    })
    .unwrap();

    let items = read_until(&mut session, |item| {
        is_event(item, "processes", &entry, true)
    });
    let all = events(&items);
    assert_eq!(names(all.iter().copied())[0], "ready");
    assert_eq!(all[0]["bundles"][0].as_str(), Some(app.name.as_str()));
    // The application's entry, field by field.
    let last = all.last().unwrap();
    let active = last
        .get("active")
        .and_then(Value::as_array)
        .expect("active");
    let ours = active
        .iter()
        .find(|entry| entry["pid"].as_u64() == Some(u64::from(app.pid())))
        .unwrap_or_else(|| panic!("{}", last.text()));
    assert_eq!(ours["name"].as_str(), Some(app.name.as_str()));
    assert_eq!(ours["bundle"].as_str(), Some(""));
    assert_eq!(ours["output"].as_bool(), Some(true));
    assert_eq!(ours["input"].as_bool(), Some(false));

    app.child.kill().unwrap();
    app.child.wait().unwrap();
    let items = read_until(&mut session, |item| {
        is_event(item, "processes", &app.name, false)
    });
    let last = items.last().unwrap().as_ref().unwrap();
    assert!(is_event(last, "processes", &app.name, false), "{items:?}");

    let end = session.stop().unwrap();
    assert_eq!(names(&end.events).last(), Some(&"stopped"));
    assert_eq!(end.status.code(), Some(0));
}

#[test]
fn stop_ends_with_stopped_and_drop_leaves_nothing_running() {
    let setup = match setup("stop_ends_with_stopped_and_drop_leaves_nothing_running") {
        Some(setup) => setup,
        None => return,
    };
    let folder = Folder::new();
    let options = DetectOptions {
        bundles: Some(vec![]),
        interval: Some(Duration::from_millis(100)),
        options: setup.options(&folder),
    };

    let mut session = detect(&options).unwrap();
    let first = session.next().unwrap().unwrap();
    assert!(
        is_event(&first, "ready", r#""mode":"detect""#, true),
        "{first:?}"
    );
    assert_eq!(
        leftovers(&folder),
        Vec::<PathBuf>::new(),
        "the socket's folder outlived the connection"
    );
    let end = session.stop().unwrap();
    assert_eq!(end.status.code(), Some(0));
    assert!(end.error.is_none(), "{:?}", end.error);
    let last = end.events.last().expect("events after the stop");
    assert_eq!(
        (last.name(), last.string("reason").as_deref()),
        ("stopped", Some("SIGTERM"))
    );
    assert!(session.next().is_none());

    // Dropped while it runs, before and after the helper connected.
    for connected in [false, true] {
        let mut session = detect(&options).unwrap();
        let pid = session.pid() as i32;
        if connected {
            assert!(session.next().unwrap().is_ok());
        }
        drop(session);
        assert_eq!(
            unsafe { kill(pid, 0) },
            -1,
            "the helper outlived its session"
        );
        assert_eq!(leftovers(&folder), Vec::<PathBuf>::new());
    }
}

#[test]
fn a_helper_that_cannot_start_or_connect_is_an_error() {
    let folder = Folder::new();
    let missing = folder.0.join("missing-helper");
    let options = Options {
        helper: Some(missing.clone()),
        temp_dir: Some(folder.0.clone()),
        ..Default::default()
    };
    match capture(&CaptureOptions {
        options,
        ..Default::default()
    }) {
        Err(Error::Start { helper, source }) => {
            assert_eq!(
                (helper, source.kind()),
                (missing.clone(), std::io::ErrorKind::NotFound)
            )
        }
        other => panic!("{:?}", other.map(|session| session.pid())),
    }
    assert_eq!(leftovers(&folder), Vec::<PathBuf>::new());

    // The variable names the helper when the options do not; the helper's environment
    // (ours, with `envs` over it) counts.
    let named = |value: &std::path::Path, path: &std::path::Path| Options {
        envs: vec![
            ("VASKEREL_AUDIO_HELPER".into(), value.into()),
            ("PATH".into(), path.into()),
        ],
        temp_dir: Some(folder.0.clone()),
        ..Default::default()
    };
    let empty = folder.0.join("empty");
    fs::create_dir(&empty).unwrap();
    let result = check(&named(&missing, &empty));
    assert!(matches!(result, Err(Error::Start { helper, .. }) if helper == missing));

    // Nothing names it and the PATH has none: no folder made, and this text.
    let nowhere = named("".as_ref(), &empty);
    let no_helper =
        "no helper program: vaskerel-audio is not on the PATH and VASKEREL_AUDIO_HELPER is not set";
    for result in [
        check(&nowhere).map(drop),
        capture(&CaptureOptions {
            options: nowhere.clone(),
            ..Default::default()
        })
        .map(drop),
        detect(&DetectOptions {
            options: nowhere.clone(),
            ..Default::default()
        })
        .map(drop),
    ] {
        match result {
            Err(error @ Error::NoHelper) => assert_eq!(error.to_string(), no_helper),
            other => panic!("{other:?}"),
        }
    }
    assert_eq!(leftovers(&folder), Vec::<PathBuf>::new());
    // The same from a program whose own environment has neither.
    let output = Command::new(example("events"))
        .env_remove("VASKEREL_AUDIO_HELPER")
        .env("PATH", &empty)
        .env("TMPDIR", &folder.0)
        .output()
        .unwrap();
    assert_eq!(output.status.code(), Some(1));
    assert_eq!(
        String::from_utf8_lossy(&output.stderr),
        format!("error: {no_helper}\n")
    );
    assert_eq!(leftovers(&folder), Vec::<PathBuf>::new());

    let setup = match setup("a_helper_that_cannot_start_or_connect_is_an_error") {
        Some(setup) => setup,
        None => return,
    };
    // A usage error: the helper exits before it connects.
    let mut session = detect(&DetectOptions {
        interval: Some(Duration::from_millis(10)),
        options: setup.options(&folder),
        ..Default::default()
    })
    .unwrap();
    match session.next() {
        Some(Err(Error::ExitedEarly(status))) => assert_eq!(status.code(), Some(64)),
        other => panic!("{other:?}"),
    }
    assert!(session.next().is_none());
    assert_eq!(session.wait().unwrap().status.code(), Some(64));
    assert_eq!(leftovers(&folder), Vec::<PathBuf>::new());
}

#[test]
fn a_malformed_stream_ends_the_iteration_and_stops_the_helper() {
    let setup = match setup("a_malformed_stream_ends_the_iteration_and_stops_the_helper") {
        Some(setup) => setup,
        None => return,
    };
    let folder = Folder::new();
    let ready = br#"{"event":"ready"}"#;
    let fake = folder.0.join("fake-helper");
    // Sends "ready" and a frame of an unknown type, then waits for a signal.
    fs::write(
        &fake,
        format!(
            "#!/usr/bin/env python3\n\
             import signal, socket, sys\n\
             connection = socket.socket(socket.AF_UNIX)\n\
             connection.connect(sys.argv[sys.argv.index('--socket') + 1])\n\
             connection.sendall(b'J\\x00\\x00\\x00\\x{:02x}' + {:?}.encode() + b'X0000')\n\
             signal.pause()\n",
            ready.len(),
            std::str::from_utf8(ready).unwrap()
        ),
    )
    .unwrap();
    fs::set_permissions(&fake, fs::Permissions::from_mode(0o700)).unwrap();
    let mut options = setup.options(&folder);
    options.helper = Some(fake);

    let mut session = detect(&DetectOptions {
        options,
        ..Default::default()
    })
    .unwrap();
    let items = read_until(&mut session, |_| false);
    assert_eq!(items.len(), 2, "{items:?}");
    assert!(is_event(items[0].as_ref().unwrap(), "ready", "", true));
    match &items[1] {
        Err(Error::Malformed { offset, reason }) => {
            assert_eq!(
                (*offset, reason.as_str()),
                (5 + ready.len() as u64, "unknown frame type 0x58")
            )
        }
        other => panic!("{other:?}"),
    }
    assert_eq!(session.wait().unwrap().status.signal(), Some(SIGTERM));
    assert_eq!(leftovers(&folder), Vec::<PathBuf>::new());
}

#[test]
fn a_helper_killed_mid_stream_ends_the_iteration() {
    let setup = match setup("a_helper_killed_mid_stream_ends_the_iteration") {
        Some(setup) => setup,
        None => return,
    };
    let folder = Folder::new();
    // The application plays on until the end of the test.
    let (_app, mut session) = capture_playing(&setup, &folder, "rust-test-killed");
    let items = read_until(&mut session, |item| matches!(item, Item::Audio(_)));
    assert!(
        matches!(items.last(), Some(Ok(Item::Audio(_)))),
        "{items:?}"
    );

    assert_eq!(unsafe { kill(session.pid() as i32, SIGKILL) }, 0);
    // The stream ends where the kill cut it: cleanly between frames, or inside one.
    let rest = read_until(&mut session, |_| false);
    for (i, item) in rest.iter().enumerate() {
        match item {
            Ok(_) => {}
            Err(Error::Malformed { reason, .. }) if i + 1 == rest.len() => {
                assert!(
                    reason.starts_with("the stream ended inside a frame"),
                    "{reason}"
                )
            }
            Err(error) => panic!("{error:?}"),
        }
    }
    assert!(session.next().is_none());
    let end = session.wait().unwrap();
    assert_eq!(end.status.signal(), Some(SIGKILL));
    assert_eq!(leftovers(&folder), Vec::<PathBuf>::new());
}

#[test]
fn a_stop_from_another_thread_ends_the_iteration_with_stopped() {
    let setup = match setup("a_stop_from_another_thread_ends_the_iteration_with_stopped") {
        Some(setup) => setup,
        None => return,
    };
    fn shareable<T: Clone + Send + Sync>(_: &T) {}
    let folder = Folder::new();
    let mut session = detect(&DetectOptions {
        bundles: Some(vec![]),
        interval: Some(Duration::from_millis(100)),
        options: setup.options(&folder),
    })
    .unwrap();
    let stopper: Stopper = session.stopper();
    shareable(&stopper);

    let (first, first_seen) = mpsc::channel();
    let (done, finished) = mpsc::channel();
    thread::spawn(move || {
        let mut items = Vec::new();
        for item in session.by_ref() {
            if items.is_empty() {
                let _ = first.send(());
            }
            items.push(item);
        }
        let _ = done.send((session, items));
    });
    first_seen.recv_timeout(RUN_TIMEOUT).expect("a first item");
    stopper.stop();
    let (mut session, items) = finished
        .recv_timeout(RUN_TIMEOUT)
        .expect("the iteration ended after the stop");

    assert!(items.iter().all(Result::is_ok), "{items:?}");
    let all = events(&items);
    assert_eq!(names(all.iter().copied()).first(), Some(&"ready"));
    let last = all.last().unwrap();
    assert_eq!(
        (last.name(), last["reason"].as_str()),
        ("stopped", Some("SIGTERM"))
    );
    let end = session.wait().unwrap();
    assert_eq!(end.status.code(), Some(0));
    assert!(end.events.is_empty() && end.error.is_none(), "{end:?}");
    // Asked again after the helper was reaped: no signal goes anywhere.
    stopper.stop();
    assert!(session.next().is_none());
}

#[test]
fn the_helpers_standard_error_is_inherited_discarded_or_piped() {
    let setup = match setup("the_helpers_standard_error_is_inherited_discarded_or_piped") {
        Some(setup) => setup,
        None => return,
    };
    let folder = Folder::new();
    let ours = fs::read_link("/proc/self/fd/2").unwrap();
    // The option, and where the helper's descriptor 2 leads.
    let cases = [
        (HelperStderr::Inherit, Some(ours.clone())),
        (HelperStderr::Null, Some(PathBuf::from("/dev/null"))),
        (HelperStderr::Piped, None),
    ];
    assert_eq!(Options::default().stderr, HelperStderr::Inherit);
    for (stderr, target) in cases {
        let mut options = setup.options(&folder);
        options.stderr = stderr;
        let mut session = detect(&DetectOptions {
            bundles: Some(vec![]),
            options,
            ..Default::default()
        })
        .unwrap();
        let pid = session.pid();
        let ready = session.next().unwrap().unwrap();
        assert!(is_event(&ready, "ready", "", true), "{ready:?}");
        let link = fs::read_link(format!("/proc/{pid}/fd/2")).unwrap();
        let pipe = session.take_stderr();
        match &target {
            Some(target) => {
                assert_eq!(&link, target, "{stderr:?}");
                assert!(pipe.is_none(), "{stderr:?}");
            }
            None => {
                assert!(link.to_string_lossy().starts_with("pipe:"), "{link:?}");
                assert!(pipe.is_some());
            }
        }
        assert_eq!(session.stop().unwrap().status.code(), Some(0));
        if let Some(mut pipe) = pipe {
            let mut log = String::new();
            std::io::Read::read_to_string(&mut pipe, &mut log).unwrap();
            for line in ["detect mode, bundles", "stopping: SIGTERM"] {
                let line = format!("[vaskerel-audio {pid}] {line}");
                assert!(log.lines().any(|l| l.starts_with(&line)), "{line} in {log}");
            }
        }
        assert!(session.take_stderr().is_none());
    }
}

#[test]
fn a_parent_ended_by_a_signal_leaves_nothing_behind() {
    let setup = match setup("a_parent_ended_by_a_signal_leaves_nothing_behind") {
        Some(setup) => setup,
        None => return,
    };
    // The example as the parent, in a process group of its own, its temporary folder `tmp`.
    let parent = |tmp: &Folder, stdout: Stdio, stderr: Stdio| {
        let mut command = Command::new(example("events"));
        command
            .args(["detect", ""])
            .envs(setup.envs())
            .env("VASKEREL_AUDIO_HELPER", &setup.helper)
            .env("TMPDIR", &tmp.0)
            .stdout(stdout)
            .stderr(stderr);
        unsafe {
            command.pre_exec(|| {
                setpgid(0, 0);
                // A shell's background job starts with SIGINT ignored, and children keep that.
                signal(SIGINT, SIG_DFL);
                Ok(())
            });
        }
        command.spawn().unwrap()
    };
    // The signal, and whether it goes to the parent's whole process group (a Ctrl-C, a shell's
    // `kill -9 %1`) rather than to the parent alone.
    let kills = [
        ("SIGTERM", SIGTERM, false),
        ("SIGINT", SIGINT, false),
        ("SIGKILL", SIGKILL, false),
        ("SIGINT to the group", SIGINT, true),
        ("SIGKILL to the group", SIGKILL, true),
    ];
    let end = |mut child: Child, (_, signal, group): (&str, i32, bool)| {
        let pid = child.id() as i32;
        let target = if group { -pid } else { pid };
        assert_eq!(unsafe { kill(target, signal) }, 0);
        let status = child.wait().unwrap();
        assert_eq!(status.signal(), Some(signal), "{status}");
    };

    // After the first event, there is nothing left to remove.
    for how in kills {
        let tmp = Folder::new();
        let mut child = parent(&tmp, Stdio::piped(), Stdio::inherit());
        let mut line = String::new();
        BufReader::new(child.stdout.take().unwrap())
            .read_line(&mut line)
            .unwrap();
        assert!(line.contains(r#""event":"ready""#), "{line:?}");
        assert_eq!(tmp.entries(), Vec::<PathBuf>::new());
        end(child, how);
        assert_eq!(tmp.entries(), Vec::<PathBuf>::new(), "{}", how.0);
    }

    // Earlier, while the folder waits for the helper, its guard removes it once the parent
    // has gone.
    let mut counts = Vec::new();
    let mut left = Vec::new();
    for how in kills {
        let mut count = Vec::new();
        for delay in [0, 5, 10, 20, 50, 100] {
            let mut n = 0;
            for _ in 0..3 {
                let tmp = Folder::new();
                // The helper of a parent gone before it connected complains on standard error.
                let child = parent(&tmp, Stdio::null(), Stdio::null());
                thread::sleep(Duration::from_millis(delay));
                end(child, how);
                if !wait_for_removals(&tmp.0, GUARD_TIMEOUT, || tmp.entries().is_empty()) {
                    n += 1;
                    left.push(format!("{} at {delay} ms: {:?}", how.0, tmp.entries()));
                }
            }
            count.push(format!("{delay} ms: {n}"));
        }
        counts.push(format!("{}: {}", how.0, count.join(", ")));
    }
    let _ = writeln!(
        std::io::stderr(),
        "folders left of 3 by a parent ended that early: {}",
        counts.join("; ")
    );
    assert!(left.is_empty(), "{left:#?}");
}

#[test]
fn a_matched_only_capture_waits_for_a_matching_application_and_then_captures_it() {
    let setup = match setup("a_matched_only_capture_waits_for_a_matching_application") {
        Some(setup) => setup,
        None => return,
    };
    let folder = Folder::new();
    let name = "rust-test-late";
    let mut session = capture(&CaptureOptions {
        bundles: Some(vec![name.into()]),
        matched_only: true,
        options: setup.options(&folder),
        ..Default::default()
    })
    .unwrap();
    let items = read_until(&mut session, |item| {
        matches!(item, Item::Event(_)) && !is_event(item, "ready", "", true)
    });
    let all = events(&items);
    assert_eq!(
        names(all.iter().copied()),
        ["ready", "waiting"],
        "{items:?}"
    );
    let waiting = all[1];
    assert_eq!(waiting["stage"].as_str(), Some("process_list"));
    assert_eq!(waiting["seconds"].as_i64(), Some(0));
    assert_eq!(
        waiting["bundles"],
        Value::Array(vec![Value::String(name.into())])
    );

    // Nothing is captured until the application plays; then it alone is.
    let app = FakeApp::start(&setup, &folder, name, 1000);
    let mut samples = Vec::new();
    let items = read_until(&mut session, |item| {
        if let Item::Audio(audio) = item {
            samples.extend_from_slice(audio);
        }
        samples.len() >= SAMPLE_RATE as usize / 2
    });
    assert!(items.iter().all(Result::is_ok), "{items:?}");
    let started = match items.first() {
        Some(Ok(Item::Event(event))) if event.name() == "started" => event,
        other => panic!("{other:?} before started"),
    };
    assert_eq!(started["source"].as_str(), Some("process"));
    assert_eq!(
        started["processes"].as_array().map(<[Value]>::len),
        Some(1),
        "{}",
        started.text()
    );
    assert_eq!(started["processes"][0].as_u64(), Some(u64::from(app.pid())));
    let level = amplitude(&samples[samples.len() - 4000..], 1000.0);
    assert!(level > 0.25, "1 kHz at {level}");
    let end = session.stop().unwrap();
    assert_eq!(end.status.code(), Some(0));
    assert_eq!(names(&end.events).last(), Some(&"stopped"));
}

#[test]
fn the_socket_goes_once_the_helper_connected_before_the_session_is_iterated() {
    let setup =
        match setup("the_socket_goes_once_the_helper_connected_before_the_session_is_iterated") {
            Some(setup) => setup,
            None => return,
        };
    let folder = Folder::new();
    let mut session = detect(&DetectOptions {
        bundles: Some(vec![]),
        options: setup.options(&folder),
        ..Default::default()
    })
    .unwrap();
    // The folder, unless the helper connected already.
    let found = leftovers(&folder);
    assert!(found.len() <= 1, "{found:?}");
    for dir in found {
        wait_until_removed(&dir);
    }
    // The connection that waited is the session's all the same.
    let ready = session.next().unwrap().unwrap();
    assert!(is_event(&ready, "ready", "", true), "{ready:?}");
    assert!(session.stop().unwrap().status.success());
}

/// The processes that guard `folder`: a shell whose last argument is the folder.
fn guards_of(folder: &Path) -> Vec<u32> {
    let mut pids = Vec::new();
    for entry in fs::read_dir("/proc").unwrap().flatten() {
        let pid = match entry
            .file_name()
            .to_str()
            .and_then(|name| name.parse().ok())
        {
            Some(pid) => pid,
            None => continue,
        };
        // Gone since, or a zombie, whose command line is empty.
        let cmdline = fs::read(entry.path().join("cmdline")).unwrap_or_default();
        let args: Vec<&[u8]> = cmdline.split(|&b| b == 0).collect();
        if args.len() == 5
            && args[..2] == [&b"/bin/sh"[..], b"-c"]
            && args[3] == std::os::unix::ffi::OsStrExt::as_bytes(folder.as_os_str())
        {
            pids.push(pid);
        }
    }
    pids
}

/// Where each descriptor of process `pid` leads.
fn descriptors(pid: u32) -> Vec<(String, PathBuf)> {
    fs::read_dir(format!("/proc/{pid}/fd"))
        .unwrap()
        .flatten()
        .filter_map(|entry| {
            let target = fs::read_link(entry.path()).ok()?;
            Some((entry.file_name().to_string_lossy().into_owned(), target))
        })
        .collect()
}

/// When process `pid` started (a zombie too), which tells it from a later one of its pid.
fn start_time(pid: u32) -> Option<String> {
    let stat = fs::read_to_string(format!("/proc/{pid}/stat")).ok()?;
    // After the command's closing parenthesis: state is field 3, the start time field 22.
    let rest = &stat[stat.rfind(')')? + 2..];
    rest.split(' ').nth(19).map(str::to_owned)
}

#[test]
fn a_guard_watches_the_folder_until_the_session_no_longer_needs_it() {
    let setup = setup("a_guard_watches_the_folder_until_the_session_no_longer_needs_it");
    let folder = Folder::new();
    // Waits for the gate to open, then becomes the real helper, or exits when there is none.
    let fake = folder.0.join("gated-helper");
    fs::write(
        &fake,
        "#!/bin/sh\n\
         read _ < \"$GATE\"\n\
         [ -n \"$REAL_HELPER\" ] && exec \"$REAL_HELPER\" \"$@\"\n\
         exit 3\n",
    )
    .unwrap();
    fs::set_permissions(&fake, fs::Permissions::from_mode(0o700)).unwrap();
    let fifo = folder.0.join("gate");
    assert!(Command::new("mkfifo")
        .arg(&fifo)
        .status()
        .unwrap()
        .success());

    #[derive(Debug, Clone, Copy)]
    enum End {
        Connects,
        ExitsEarly,
        Dropped,
    }
    for case in [End::Connects, End::ExitsEarly, End::Dropped] {
        let mut envs = vec![("GATE".into(), fifo.clone().into())];
        match (&setup, case) {
            (Some(setup), End::Connects) => {
                envs.extend(setup.envs());
                envs.push(("REAL_HELPER".into(), setup.helper.clone().into()));
            }
            (None, End::Connects) => continue,
            _ => {}
        }
        // Held open for reading and writing: the helper's read waits until it closes.
        let gate = fs::OpenOptions::new()
            .read(true)
            .write(true)
            .open(&fifo)
            .unwrap();
        let mut session = detect(&DetectOptions {
            bundles: Some(vec![]),
            options: Options {
                helper: Some(fake.clone()),
                envs,
                temp_dir: Some(folder.0.clone()),
                ..Default::default()
            },
            ..Default::default()
        })
        .unwrap();

        let found = leftovers(&folder);
        assert_eq!(found.len(), 1, "{case:?}: {found:?}");
        let guards = guards_of(&found[0]);
        assert_eq!(guards.len(), 1, "{case:?}: guards of {:?}", found[0]);
        let guard = guards[0];
        let started = start_time(guard).expect("the guard's start");
        // The guard reads the one end of a pipe; the other is ours alone, or the pipe would
        // not close when we go.
        let guard_fds = descriptors(guard);
        let pipe = guard_fds
            .iter()
            .find(|(fd, _)| fd == "0")
            .map(|(_, target)| target.clone())
            .unwrap();
        assert!(pipe.to_string_lossy().starts_with("pipe:"), "{pipe:?}");
        let holders =
            |fds: Vec<(String, PathBuf)>| fds.into_iter().filter(|(_, t)| *t == pipe).count();
        assert_eq!(
            holders(guard_fds),
            1,
            "{case:?}: the guard holds the pipe twice"
        );
        assert_eq!(
            holders(descriptors(session.pid())),
            0,
            "{case:?}: the helper inherited the pipe"
        );
        assert_eq!(holders(descriptors(std::process::id())), 1, "{case:?}");

        match case {
            End::Connects => {
                drop(gate);
                let ready = session.next().unwrap().unwrap();
                assert!(is_event(&ready, "ready", "", true), "{ready:?}");
                // Reaped as the folder went, not left a zombie.
                assert_ne!(start_time(guard), Some(started.clone()), "{case:?}");
                assert!(session.stop().unwrap().status.success());
            }
            End::ExitsEarly => {
                drop(gate);
                match session.next() {
                    Some(Err(Error::ExitedEarly(status))) => assert_eq!(status.code(), Some(3)),
                    other => panic!("{other:?}"),
                }
                assert_ne!(start_time(guard), Some(started.clone()), "{case:?}");
                assert_eq!(session.wait().unwrap().status.code(), Some(3));
            }
            End::Dropped => {
                drop(session);
                drop(gate);
            }
        }
        assert_ne!(start_time(guard), Some(started), "{case:?}");
        assert_eq!(leftovers(&folder), Vec::<PathBuf>::new(), "{case:?}");
    }
}
