#!/usr/bin/env python3
"""Runs the content-delivery benchmarks against other tools and prints the
table of ratios. Started by bench/run.sh; see bench/README.md.

Everything lives in one temporary folder: the sample builds, the nginx
configuration, certificate and logs, every download and installation. nginx
listens on 127.0.0.1 only and is stopped before the script ends, whatever
happens.

Both sides are timed as whole processes: the launcher's driver starts Qt and
reads its index like the launcher does, the other tools start and read their
lists. Where a reference is several commands, their times are added.

Each row runs in rounds; every round runs ours and every reference once, and
the order turns by one place from round to round, so no side always follows
the same one. The 1-minute load average is taken before each round (and, with
--quiet-load, the script waits for the machine to come below it first); the
table gives the median of the rounds and their spread (the lowest and
highest). The download peers run with the setting (curl processes and
transfers each) that was fastest in a first pass over a few settings. A tool
that is not installed is left out of the rows with a line that says so.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
# The memory goal of every row: the whole launcher process.
MEMORY_GOAL_MB = 150


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Measured:
    """One run of one or more commands: wall seconds (summed), CPU seconds
    (summed), peak resident memory in MiB (the largest), and what the
    launcher's driver reported: its operation's own time ("inner") and its
    main thread's processor time."""

    def __init__(self, wall=0.0, cpu=0.0, peak=0.0, main_cpu=None, ok=True):
        self.wall, self.cpu, self.peak, self.main_cpu, self.ok = wall, cpu, peak, main_cpu, ok

    def then(self, other):
        main = other.main_cpu if self.main_cpu is None else self.main_cpu
        return Measured(self.wall + other.wall, self.cpu + other.cpu, max(self.peak, other.peak), main,
                        self.ok and other.ok)


def run(cmd, work, stdin=None, env=None):
    """Runs cmd and takes its times and peak memory from the kernel's
    accounting of the process and every child it waited for (wait4), as GNU
    time does; returns Measured and the command's output."""
    started = time.monotonic()
    # A group of its own: an interrupted run ends the command's children too.
    proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True,
                            start_new_session=True)
    # The pipes are read by a thread; the process is reaped here, so its
    # resource use is ours to read.
    out = {}
    reader = threading.Thread(target=lambda: out.update(zip(("stdout", "stderr"), (proc.stdout.read(),
                                                                                      proc.stderr.read()))),
                              daemon=True)
    reader.start()
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    except BaseException:
        # Interrupted: the command and its children go too, so nothing
        # outlives the run.
        os.killpg(proc.pid, signal.SIGKILL)
        raise
    wall = time.monotonic() - started
    reader.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout, proc.stderr = out.get("stdout", ""), out.get("stderr", "")
    m = Measured(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, ok=proc.returncode == 0)
    for out_line in proc.stdout.splitlines():
        if out_line.startswith("result "):
            fields = dict(kv.split("=") for kv in out_line.split()[1:])
            if "main_cpu" in fields:
                m.main_cpu = float(fields["main_cpu"])
            m.wall_inner = float(fields["wall"])
            if "base_kib" in fields:
                m.base = int(fields["base_kib"]) / 1024.0
        if out_line.startswith("unavailable"):
            m.ok = False
            m.unavailable = True
    if proc.returncode != 0 and not getattr(m, "unavailable", False):
        sys.stderr.write("command failed (%d): %s\n%s\n" % (proc.returncode, " ".join(cmd), proc.stderr[-2000:]))
    return m, proc.stdout


def median_of(runs):
    ok = [r for r in runs if r.ok]
    if not ok:
        bad = Measured(ok=False)
        bad.unavailable = any(getattr(r, "unavailable", False) for r in runs)
        return bad
    mains = [r.main_cpu for r in ok if r.main_cpu is not None]
    m = Measured(statistics.median(r.wall for r in ok), statistics.median(r.cpu for r in ok),
                 statistics.median(r.peak for r in ok), statistics.median(mains) if mains else None)
    m.runs = len(ok)
    m.failed = len(runs) - len(ok)
    m.walls = [r.wall if r.ok else None for r in runs]
    m.low, m.high = min(r.wall for r in ok), max(r.wall for r in ok)
    m.cpu_low, m.cpu_high = min(r.cpu for r in ok), max(r.cpu for r in ok)
    inner = [r.wall_inner for r in ok if hasattr(r, "wall_inner")]
    if inner:
        m.wall_inner = statistics.median(inner)
    bases = [r.base for r in ok if hasattr(r, "base")]
    if bases:
        m.base = statistics.median(bases)
    return m


class Bench:
    def __init__(self, build, reps, keep, small, work, rows, quiet_load=None, quiet_wait=600):
        self.quiet_load = quiet_load
        self.quiet_wait = quiet_wait
        self.missing = {t for t in ("curl", "aria2c", "rsync") if shutil.which(t) is None}
        for t in sorted(self.missing):
            print("%s is not installed: the rows leave out the peers that use it" % t, flush=True)
        self.small = small
        self.build = os.path.abspath(build)
        self.reps = reps
        self.rows_wanted = rows
        self.reused = bool(work) and os.path.isdir(os.path.join(work, "www"))
        self.keep = keep or bool(work)
        if work:
            os.makedirs(work, exist_ok=True)
            self.work = work
        else:
            self.work = tempfile.mkdtemp(prefix="vyrbench.")
        os.chmod(self.work, 0o755)  # nginx workers may run as nobody
        self.nginx = None
        self.rows = []
        self.play_rows = []
        self.env = dict(os.environ)
        home = os.path.join(self.work, "home")
        for var, sub in (("HOME", ""), ("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                         ("XDG_CACHE_HOME", ".cache")):
            path = os.path.join(home, sub)
            os.makedirs(path, exist_ok=True)
            self.env[var] = path
        self.env["QT_QPA_PLATFORM"] = "offscreen"

    # ------------------------------------------------------------------ set-up
    def tool(self, name):
        paths = {"vyrbench": "bench/vyrbench", "vyrfetch": "bench/vyrfetch", "zlibunpack": "bench/zlibunpack", "makesample": "bench/makesample"}
        return os.path.join(self.build, paths[name])

    def generate(self):
        self.www = os.path.join(self.work, "www")
        if self.rows_wanted and self.rows_wanted <= {"6"}:
            return  # the Play rows make their own builds
        self.builds = {
            "A": dict(name="a.index", build="1000001", files=20000, min=4 << 10, max=64 << 10),
            "B": dict(name="b.index", build="1000002", files=16, min=64 << 20, max=64 << 20),
            # Many small files: the per-file cost of every tool.
            "C": dict(name="c.index", build="1000003", files=80000, min=1 << 10, max=8 << 10),
        }
        if self.small:  # a smoke run of the script itself
            self.builds["A"]["files"] = 500
            self.builds["B"].update(files=4, min=4 << 20, max=4 << 20)
            self.builds["C"]["files"] = 1000
        for key, b in self.builds.items():
            # The builds share the content folder; their files are named by
            # checksum and their bundles by build number.
            b["index"] = os.path.join(self.www, b["name"])
            if not self.reused:
                started = time.time()
                subprocess.run([self.tool("makesample"), self.www, b["name"], b["build"], str(b["files"]),
                                str(b["min"]), str(b["max"]), str(ord(key))], check=True, env=self.env)
                print("build %s written in %.1f s" % (key, time.time() - started), flush=True)
            b["entries"] = []
            with open(b["index"]) as f:
                for line in f:
                    name, cached, md5, size = line.rstrip("\n").split(",")[:4]
                    b["entries"].append((cached, md5, int(size), name))
            b["bytes"] = sum(e[2] for e in b["entries"])
            with open(os.path.join(self.www, "bundles", b["build"], b["name"] + ".bundle.chunks")) as f:
                b["chunks"] = json.load(f)
            # The same build as a filled cache, and as the installed client
            # (hard links: no second copy on disk, the same page cache).
            b["cache"] = os.path.join(self.work, "cache" + key)
            b["layout"] = os.path.join(self.work, "layout" + key)
            if self.reused and os.path.isdir(b["layout"]):
                continue
            for cached, _, _, name in b["entries"]:
                target = os.path.join(b["cache"], "ResFiles", cached)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                os.link(os.path.join(self.www, cached), target)
                installed = os.path.join(b["layout"], name[len("app:/"):])
                os.makedirs(os.path.dirname(installed), exist_ok=True)
                os.link(os.path.join(self.www, cached), installed)
        self.parse_index = os.path.join(self.work, "p.index")
        if not os.path.exists(self.parse_index):
            subprocess.run([self.tool("makesample"), "--index-only", self.parse_index, "300000", "5"], check=True,
                           env=self.env)

    def start_nginx(self):
        conf_dir = os.path.join(self.work, "nginx")
        shutil.rmtree(conf_dir, ignore_errors=True)
        os.makedirs(conf_dir)
        self.cert = os.path.join(conf_dir, "cert.pem")
        key = os.path.join(conf_dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", self.cert], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.port_h1, self.port_h2 = free_port(), free_port()
        temp = "".join("%s_temp_path %s/%s;\n" % (t, conf_dir, t) for t in
                       ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        user = "user root;\n" if os.geteuid() == 0 else ""
        self.access_log = {p: os.path.join(conf_dir, "access-%s.log" % p) for p in ("h1", "h2")}
        server = """
    server {
        listen 127.0.0.1:%d ssl%s;
        ssl_certificate %s;
        ssl_certificate_key %s;
        ssl_protocols TLSv1.3;
        access_log %s proto;
        root %s;
    }"""
        conf = """%sworker_processes 2;
pid %s/nginx.pid;
error_log %s/error.log warn;
events { worker_connections 1024; }
http {
    %s
    default_type application/octet-stream;
    log_format proto '$server_protocol';
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    keepalive_requests 1000000;
    %s
    %s
}
""" % (user, conf_dir, conf_dir, temp,
       server % (self.port_h1, "", self.cert, key, self.access_log["h1"], self.www),
       server % (self.port_h2, " http2", self.cert, key, self.access_log["h2"], self.www))
        conf_path = os.path.join(conf_dir, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        self.nginx = subprocess.Popen(["nginx", "-p", conf_dir, "-c", conf_path, "-g", "daemon off;"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port_h2), timeout=0.2).close()
                socket.create_connection(("127.0.0.1", self.port_h1), timeout=0.2).close()
                break
            except OSError:
                if self.nginx.poll() is not None:
                    raise RuntimeError("nginx did not start: " + self.nginx.stderr.read().decode())
                time.sleep(0.1)
        print("nginx on 127.0.0.1:%d (HTTP/1.1) and :%d (HTTP/2)" % (self.port_h1, self.port_h2), flush=True)

    def stop_nginx(self):
        if self.nginx and self.nginx.poll() is None:
            self.nginx.send_signal(signal.SIGQUIT)
            try:
                self.nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.nginx.kill()
                self.nginx.wait()
        self.nginx = None

    def protocols(self, proto):
        """The protocols of the requests logged since the last call."""
        path = self.access_log[proto]
        counts = {}
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    counts[line.strip()] = counts.get(line.strip(), 0) + 1
            open(path, "w").close()
        return ", ".join(k for k, _ in sorted(counts.items())) or "nothing"

    def base(self, proto):
        return "https://127.0.0.1:%d/" % (self.port_h1 if proto == "h1" else self.port_h2)

    # --------------------------------------------------------------- measuring
    def wait_for_quiet(self):
        """The 1-minute load average before a round; with --quiet-load the
        round waits (at most quiet_wait seconds) for the load to come below
        it. Returns the load the round starts at."""
        load = os.getloadavg()[0]
        if self.quiet_load is None:
            return load
        deadline = time.monotonic() + self.quiet_wait
        while load >= self.quiet_load and time.monotonic() < deadline:
            time.sleep(5)
            load = os.getloadavg()[0]
        if load >= self.quiet_load:
            print("    (the load stayed at %.1f: the round runs anyway)" % load, flush=True)
        return load

    def repeat(self, fn, reps=None):
        runs, loads = [], []
        for _ in range(reps or self.reps):
            loads.append(self.wait_for_quiet())
            runs.append(fn())
        m = median_of(runs)
        m.loads = loads
        return m

    def alternate(self, fns):
        """Every function once per round, round after round, the order turned
        by one place each round: no side always runs first, or always right
        after the same other (the machine-limit run writes nothing and leaves
        the page cache and the disk to whoever follows it). A change of the
        machine's load falls on every side alike."""
        runs = [[] for _ in fns]
        loads, orders = [], []
        for round_number in range(self.reps):
            loads.append(self.wait_for_quiet())
            start = round_number % len(fns)
            order = list(range(start, len(fns))) + list(range(start))
            orders.append(order)
            for i in order:
                runs[i].append(fns[i]())
        results = [median_of(r) for r in runs]
        for m in results:
            m.loads = loads
            m.orders = orders
        return results

    def best_setting(self, label, settings, fn):
        """The setting of a peer that is fastest, from one run of each: the
        peer then runs with it in every round. settings: (name, argument)."""
        if len(settings) == 1:
            return settings[0]
        timed = []
        for name, arg in settings:
            m = fn(arg)
            timed.append((m.wall if m.ok else float("inf"), name, arg))
            print("    setting %s of %s: %.2f s" % (name, label, m.wall) if m.ok else
                  "    setting %s of %s: FAILED" % (name, label), flush=True)
        _, name, arg = min(timed)
        print("    %s runs as %s" % (label, name), flush=True)
        return name, arg

    def fresh(self, name):
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def ours(self, args, tool="vyrbench"):
        return run([self.tool(tool)] + args, self.work, env=self.env)[0]

    def ours_download(self, b, proto, bundle):
        cache = self.fresh("dl-ours")
        args = ["download", b["index"], cache, self.base(proto), self.cert]
        if bundle:
            args += [b["name"], b["build"]]
        m = self.ours(args, "vyrfetch")
        self.check_cache(b, os.path.join(cache, "ResFiles"), m)
        return m

    def check_cache(self, b, res, m):
        """A run that left files missing or wrong does not count."""
        if not m.ok:
            return
        for cached, _, size, _ in b["entries"]:
            path = os.path.join(res, cached)
            if not os.path.isfile(path) or os.path.getsize(path) != size:
                sys.stderr.write("incomplete result: %s\n" % path)
                m.ok = False
                return

    @staticmethod
    def per_process(count):
        """Files per md5sum process: a few rounds for every core, so no core
        waits for one long list while the others are idle."""
        return max(1, -(-count // (4 * os.cpu_count())))

    def md5sum_parallel(self, folder, count):
        cmd = "find %s -type f -print0 | xargs -0 -P%d -n %d md5sum > /dev/null" % (
            folder, os.cpu_count(), self.per_process(count))
        return run(["sh", "-c", cmd], self.work)[0]

    def md5sum_check_parallel(self, lines):
        """md5sum -c of (md5, path) pairs, on every core."""
        listing = os.path.join(self.work, "md5.list")
        with open(listing, "w") as f:
            for md5, path in lines:
                f.write("%s  %s\n" % (md5, path))
        cmd = ("xargs -a %s -d '\\n' -P%d -n %d sh -c 'printf \"%%s\\n\" \"$@\" | md5sum -c --quiet' md5sum"
               % (listing, os.cpu_count(), self.per_process(len(lines))))
        return run(["sh", "-c", cmd], self.work)[0]

    def curl_md5(self, proto, urls_and_outputs, md5_lines):
        """curl --parallel fetches every address, then md5sum checks every
        file on every core."""
        out = self.fresh("dl-curl")
        config = os.path.join(self.work, "curl.config")
        with open(config, "w") as f:
            for url, output in urls_and_outputs:
                f.write('url = "%s"\noutput = "%s/%s"\n' % (url, out, output))
        version = "--http1.1" if proto == "h1" else "--http2"
        m, _ = run(["curl", "-sS", "--fail", "--parallel", "--parallel-max", "10", version, "--cacert", self.cert,
                    "--create-dirs", "-K", config], self.work)
        check = self.md5sum_check_parallel([(md5, os.path.join(out, name)) for md5, name in md5_lines])
        return m.then(check)

    def curl_files(self, b, proto):
        return self.curl_md5(proto, [(self.base(proto) + e[0], e[0]) for e in b["entries"]],
                             [(e[1], e[0]) for e in b["entries"]])

    def curl_lists(self, proto, urls_and_outputs, processes, each, out):
        """The addresses split into one list per curl process, run side by
        side by xargs -P, each process with `each` transfers in flight."""
        lists = self.fresh("curl-lists")
        processes = max(1, min(processes, len(urls_and_outputs)))
        for p in range(processes):
            with open(os.path.join(lists, "list%d" % p), "w") as f:
                for url, output in urls_and_outputs[p::processes]:
                    target = output if output == "/dev/null" else "%s/%s" % (out, output)
                    f.write('url = "%s"\noutput = "%s"\n' % (url, target))
        version = "--http1.1" if proto == "h1" else "--http2"
        cmd = ("ls %s/list* | xargs -P%d -n1 curl -sS --fail --parallel --parallel-max %d %s --cacert %s "
               "--create-dirs -K" % (lists, processes, each, version, self.cert))
        return run(["sh", "-c", cmd], self.work)[0]

    # What the several-process peer may run as: (curl processes, transfers
    # in flight in each). The fastest of one run each is used for the row.
    CURL_SETTINGS = ((5, 2), (2, 10), (4, 10), (8, 10), (4, 20))

    def curl_processes_md5(self, b, proto, setting):
        """curl processes side by side, each with its share of the files and
        its transfers in flight, then md5sum on every core: curl's work on
        several cores."""
        processes, each = setting
        out = self.fresh("dl-curl")
        m = self.curl_lists(proto, [(self.base(proto) + e[0], e[0]) for e in b["entries"]], processes, each, out)
        check = self.md5sum_check_parallel([(e[1], os.path.join(out, e[0])) for e in b["entries"]])
        return m.then(check)

    def machine_limit(self, b, proto):
        """What nginx and the loopback deliver at most: four curl processes
        of ten transfers each, the bodies thrown away."""
        return self.curl_lists(proto, [(self.base(proto) + e[0], "/dev/null") for e in b["entries"]], 4, 10, None)

    def aria2(self, b):
        out = self.fresh("dl-aria2")
        listing = os.path.join(self.work, "aria2.input")
        with open(listing, "w") as f:
            for cached, md5, _, _ in b["entries"]:
                f.write("%s\n  dir=%s/%s\n  out=%s\n  checksum=md5=%s\n"
                        % (self.base("h1") + cached, out, os.path.dirname(cached), os.path.basename(cached), md5))
        m, _ = run(["aria2c", "-q", "-j10", "-i", listing, "--ca-certificate=" + self.cert, "--check-integrity=true",
                    "--allow-overwrite=true", "--auto-file-renaming=false", "--file-allocation=none",
                    "--summary-interval=0", "--console-log-level=error"], self.work)
        self.check_cache(b, out, m)
        return m

    def chunk_lines(self, b, folder):
        return [(c["checksum"], os.path.join(folder, c["name"])) for c in b["chunks"]]

    # The bundle peer fetches its chunks with this many curl processes
    # (each with every chunk of its share in flight); the fastest is used.
    BUNDLE_CURL_PROCESSES = (1, 2, 4, 8)

    def zlibunpack(self, b, chunk_base, out, durable):
        """durable: each file also written unnamed, linked into place and its
        write-back started, as the launcher does for a crash or a power cut."""
        env = dict(os.environ, ZLIBUNPACK_DURABLE="1" if durable else "0")
        return run([self.tool("zlibunpack"), b["index"], chunk_base, str(len(b["chunks"])), out], self.work,
                   env=env)[0]

    def curl_bundle(self, b, proto, processes, durable=False):
        folder = "bundles/%s/" % b["build"]
        chunks = [c["name"] for c in b["chunks"]]
        out = self.fresh("dl-curl")
        m = self.curl_lists(proto, [(self.base(proto) + folder + n, n) for n in chunks], processes, 10, out)
        m = m.then(self.md5sum_check_parallel([(c["checksum"], os.path.join(out, c["name"])) for c in b["chunks"]]))
        unpacked = self.fresh("dl-zlib")
        return m.then(self.zlibunpack(b, os.path.join(out, b["name"] + ".bundle"), unpacked, durable))

    def ours_unpack(self, b):
        cache = self.fresh("unpack-ours")
        bundle = os.path.join(cache, "ResFiles", "bundles", b["build"])
        os.makedirs(bundle)
        src = os.path.join(self.www, "bundles", b["build"])
        for name in os.listdir(src):
            os.link(os.path.join(src, name), os.path.join(bundle, name))
        m = self.ours(["unpack", b["index"], cache, b["name"], b["build"]], "vyrfetch")
        self.check_cache(b, os.path.join(cache, "ResFiles"), m)
        return m

    def md5_zlib_unpack(self, b, durable=False):
        """The chunks checked on every core, then the plain zlib loop."""
        folder = os.path.join(self.www, "bundles", b["build"])
        check = self.md5sum_check_parallel(self.chunk_lines(b, folder))
        out = self.fresh("unpack-zlib")
        return check.then(self.zlibunpack(b, os.path.join(folder, b["name"] + ".bundle"), out, durable))

    def cp_layout(self, b):
        target = os.path.join(self.work, "cp-" + b["name"])
        shutil.rmtree(target, ignore_errors=True)
        return run(["cp", "-a", b["layout"], target], self.work)[0]

    def parallel_cp_md5(self, b):
        """The installed layout copied on every core, then every copy hashed
        on every core."""
        target = os.path.join(self.work, "pcp-" + b["name"])
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        n = self.per_process(len(b["entries"]))
        # The folders first: parallel cp --parents processes race to make
        # the same folder and fail on each other's.
        cmd = ("cd %s && find . -mindepth 1 -type d -print0 | (cd %s && xargs -0 mkdir -p) && "
               "find . -type f -print0 | xargs -0 -P%d -n %d cp -a --parents -t %s") % (
            b["layout"], target, os.cpu_count(), n, target)
        copy = run(["sh", "-c", cmd], self.work)[0]
        return copy.then(self.md5sum_parallel(target, len(b["entries"])))

    # ------------------------------------------------------------------- rows
    def wanted(self, row):
        return not self.rows_wanted or row in self.rows_wanted

    def add(self, row, what, ours, refs, b, goals):
        """goals: the least speed ratio against a named peer ("" = the best
        peer)."""
        loads = getattr(ours, "loads", None) or [os.getloadavg()[0]]
        self.rows.append(dict(row=row, what=what, ours=ours, refs=refs, build=b, goals=goals, load=min(loads),
                              load_after=max(loads), orders=getattr(ours, "orders", None)))
        self.print_row(self.rows[-1])

    def run_rows(self):
        A, B, C = (getattr(self, "builds", {}).get(k) for k in "ABC")
        # A reference is a peer (the same work: every file fetched or
        # written and its MD5 checked), shown (less work: never chosen) or
        # the machine's limit (nothing but the transfer).
        if self.wanted("1"):
            # 1. Downloads file by file.
            for key, b in (("A", A), ("B", B), ("C", C)):
                for proto in ("h1", "h2"):
                    what = "download %s %s" % (key, "HTTP/1.1" if proto == "h1" else "HTTP/2")
                    print("\n[1] %s" % what, flush=True)
                    sides = [("ours", lambda: self.ours_download(b, proto, False), None)]
                    if "curl" not in self.missing:
                        name, setting = self.best_setting(
                            "the curl processes", [("%d curl processes of %d" % ps, ps) for ps in self.CURL_SETTINGS],
                            lambda ps: self.curl_processes_md5(b, proto, ps))
                        sides += [("one curl --parallel-max 10 + parallel md5sum",
                                   lambda: self.curl_files(b, proto), "peer"),
                                  ("%s + parallel md5sum" % name,
                                   lambda setting=setting: self.curl_processes_md5(b, proto, setting), "peer"),
                                  ("4 curl processes -> /dev/null", lambda: self.machine_limit(b, proto), "limit")]
                    if (proto == "h1" and key == "A" and "aria2c" not in self.missing
                            and os.environ.get("VYR_BENCH_ARIA2") == "1"):
                        sides.append(("aria2c -j10", lambda: self.aria2(b), "peer"))
                    self.protocols(proto)
                    results = self.alternate([fn for _, fn, _ in sides])
                    used = self.protocols(proto)
                    refs = [(name, m, kind) for (name, _, kind), m in zip(sides[1:], results[1:])]
                    self.add("1", "%s (ours used %s)" % (what, used), results[0], refs, b,
                             {"": 1.0, "one curl --parallel-max 10 + parallel md5sum": 1.5})
        if self.wanted("2"):
            # 2. Bundle route.
            for key, b in (("A", A), ("B", B)):
                what = "bundle route %s, HTTP/2" % key
                print("\n[2] %s" % what, flush=True)
                sides = [("ours", lambda: self.ours_download(b, "h2", True), None)]
                if "curl" not in self.missing:
                    name, processes = self.best_setting(
                        "the chunks' curl processes", [("%d curl processes" % n, n) for n in self.BUNDLE_CURL_PROCESSES],
                        lambda n: self.curl_bundle(b, "h2", n))
                    sides.append(("chunks by %s + parallel md5sum + every-core inflate/MD5/write" % name,
                                  lambda processes=processes: self.curl_bundle(b, "h2", processes), "peer"))
                    sides.append(("the same, files linked into place and their write-back started",
                                  lambda processes=processes: self.curl_bundle(b, "h2", processes, True), "shown"))
                self.protocols("h2")
                results = self.alternate([fn for _, fn, _ in sides])
                used = self.protocols("h2")
                refs = [(name, m, kind) for (name, _, kind), m in zip(sides[1:], results[1:])]
                self.add("2", "%s (ours used %s)" % (what, used), results[0], refs, b, {"": 1.0})
                ours, ref, durable = self.alternate([lambda: self.ours_unpack(b), lambda: self.md5_zlib_unpack(b),
                                                     lambda: self.md5_zlib_unpack(b, True)])
                self.add("2", "bundle unpack %s (chunks on disk)" % key, ours,
                         [("parallel md5sum + every-core inflate/MD5/write", ref, "peer"),
                          ("the same, files linked into place and their write-back started", durable, "shown")], b,
                         {"": 1.0})
        if self.wanted("3"):
            # 3. Verification.
            for key, b in (("A", A), ("B", B)):
                n = self.per_process(len(b["entries"]))
                ours, ref = self.alternate([
                    lambda: self.ours(["verify", b["index"], b["cache"]]),
                    lambda: self.md5sum_parallel(os.path.join(b["cache"], "ResFiles"), len(b["entries"]))])
                self.add("3", "verify cache %s" % key, ours,
                         [("xargs -P%d -n %d md5sum" % (os.cpu_count(), n), ref, "peer")], b, {"": 1.0})
        if self.wanted("4"):
            # 4. Installation.
            for key, b in (("A", A), ("B", B)):
                def copy_fresh():
                    shutil.rmtree(os.path.join(b["cache"], "bench"), ignore_errors=True)
                    return self.ours(["copy", b["index"], b["cache"], "bench"])

                ours, cp, pcp = self.alternate([copy_fresh, lambda: self.cp_layout(b),
                                                lambda: self.parallel_cp_md5(b)])
                self.add("4", "install %s into an empty folder" % key, ours,
                         [("cp -a (no MD5)", cp, "shown"), ("parallel cp + parallel md5sum", pcp, "peer")], b,
                         {"": 1.0})
                target = os.path.join(self.work, "cp-" + b["name"])
                sides = [lambda: self.ours(["copy", b["index"], b["cache"], "bench"]),
                         lambda: self.md5sum_parallel(os.path.join(b["cache"], "bench"), len(b["entries"]))]
                if "rsync" not in self.missing:
                    sides.append(lambda: run(["rsync", "-a", "--checksum", b["layout"] + "/", target + "/"],
                                             self.work)[0])
                results = self.alternate(sides)
                refs = [("xargs -P%d md5sum" % os.cpu_count(), results[1], "peer")]
                if "rsync" not in self.missing:
                    refs.append(("rsync -a --checksum", results[2], "peer"))
                self.add("4", "install %s into an up-to-date folder" % key, results[0], refs, b, {"": 1.0})
        if self.wanted("6"):
            # 6. Play, refresh and memory at builds of many small files.
            for count in self.play_counts():
                self.play_row(count)
        if self.wanted("5"):
            # 5. Index parsing.
            ours = self.repeat(lambda: self.ours(["parse", self.parse_index]))
            self.add("5", "parse an index of 300,000 lines (goal < 0.5 s)", ours, [], None, {})

    def play_counts(self):
        return (200, 500) if self.small else (10000, 50000, 150000)

    def play_build(self, count):
        """A client build of count small files as the content servers hold
        it, and its files already in a cache (hard links), so the install
        copies without downloading."""
        folder = os.path.join(self.work, "www", "play%d" % count)
        build = str(1100000 + count)
        bins, res = os.path.join(folder, "bin"), os.path.join(folder, "res")
        if not os.path.isdir(bins):
            started = time.time()
            subprocess.run([self.tool("makesample"), "--client", bins, res, "kal", build, str(count), str(1 << 10),
                            str(16 << 10), "6"], check=True, env=self.env)
            print("client build of %d files written in %.1f s" % (count, time.time() - started), flush=True)
        cache_files = os.path.join(self.work, "play-files%d" % count)
        if not os.path.isdir(cache_files):
            for top, index in ((bins, "zeduredurmacOS_%s.txt" % build), (res, None)):
                for root_dir, _, names in os.walk(top):
                    for name in names:
                        path = os.path.join(root_dir, name)
                        rel = os.path.relpath(path, top)
                        if rel.startswith("bundles") or name.endswith(".json") or name == index:
                            continue
                        target = os.path.join(cache_files, rel)
                        os.makedirs(os.path.dirname(target), exist_ok=True)
                        os.link(path, target)
        return folder, cache_files

    def play_row(self, count):
        folder, cache_files = self.play_build(count)
        www = os.path.join(self.work, "www")
        base = self.base("h2") + os.path.relpath(folder, www) + "/"
        runs = []
        for _ in range(self.reps):
            cache = self.fresh("play-cache")
            shutil.rmtree(cache)
            shutil.copytree(cache_files, os.path.join(cache, "ResFiles"), copy_function=os.link)
            m, out = run([self.tool("vyrbench"), "play", base + "bin/", base + "res/", self.cert, cache], self.work,
                         env=self.env)
            line = [l for l in out.splitlines() if l.startswith("play ")]
            if not m.ok or not line:
                continue
            fields = dict(kv.split("=") for kv in line[0].split()[1:])
            runs.append({k: float(v) for k, v in fields.items()})
        if not runs:
            print("\n[6] %d files: FAILED" % count)
            return
        med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
        self.play_rows.append((count, med))
        print("\n[6] %d files: install %.2f s (peak %.0f MiB); unchanged refresh %.3f s, longest main-thread wait "
              "%.0f ms, main-thread CPU %.0f ms; Play %.3f s, wait %.0f ms, CPU %.0f ms; Play without the install "
              "record %.3f s, wait %.0f ms, CPU %.0f ms; idle %.0f MiB, after a purge %.0f MiB, peak %.0f MiB" % (
                  count, med["install_s"], med["install_peak_kib"] / 1024, med["refresh_s"], med["refresh_gap_ms"],
                  med["refresh_main_ms"], med["play_s"], med["play_gap_ms"], med["play_main_ms"], med["fullcheck_s"],
                  med["fullcheck_gap_ms"], med["fullcheck_main_ms"], med["idle_kib"] / 1024,
                  med["purge_after_kib"] / 1024, med["peak_kib"] / 1024), flush=True)

    def play_table(self):
        lines = ["| files | Play → client started (longest main-thread wait, main-thread CPU) | the same without the"
                 " install record | unchanged refresh (longest wait, CPU) | idle after Play / after a purge"
                 " | peak (install) |",
                 "|---|---|---|---|---|---|"]
        for count, m in self.play_rows:
            lines.append("| %s | %.3f s (%.0f ms, %.0f ms) | %.3f s (%.0f ms, %.0f ms) | %.3f s (%.0f ms, %.0f ms)"
                         " | %.0f / %.0f MiB | %.0f MiB (%.0f MiB) |" % (
                "{:,}".format(count), m["play_s"], m["play_gap_ms"], m["play_main_ms"], m["fullcheck_s"],
                m["fullcheck_gap_ms"], m["fullcheck_main_ms"], m["refresh_s"], m["refresh_gap_ms"],
                m["refresh_main_ms"], m["idle_kib"] / 1024, m["purge_after_kib"] / 1024, m["peak_kib"] / 1024,
                m["install_peak_kib"] / 1024))
        return "\n".join(lines)

    # ----------------------------------------------------------------- output
    def rate(self, m, b):
        if b is None or not m.ok or m.wall <= 0:
            return ""
        return "%.0f files/s, %.0f MB/s" % (len(b["entries"]) / m.wall, b["bytes"] / 1e6 / m.wall)

    def describe(self, m, b):
        if not m.ok:
            return "n/a" if getattr(m, "unavailable", False) else "FAILED"
        text = "%.2f s [%.2f–%.2f] (%s); CPU %.2f s [%.2f–%.2f]; peak %.0f MiB" % (
            m.wall, getattr(m, "low", m.wall), getattr(m, "high", m.wall), self.rate(m, b), m.cpu,
            getattr(m, "cpu_low", m.cpu), getattr(m, "cpu_high", m.cpu), m.peak)
        if getattr(m, "failed", 0):
            text += "; %d of %d runs failed" % (m.failed, m.failed + m.runs)
        if hasattr(m, "base"):
            text += " (%.0f MiB before the operation)" % m.base
        if hasattr(m, "wall_inner"):
            text += "; the operation alone %.2f s" % m.wall_inner
            if m.main_cpu is not None and m.wall_inner > 0:
                text += ", main thread %.0f%% of it" % (100.0 * m.main_cpu / m.wall_inner)
        return text

    def print_row(self, r):
        rounds = len(r["orders"]) if r.get("orders") else getattr(r["ours"], "runs", 0)
        print("\n[%s] %s; %d rounds, 1-minute load before each %s" % (
            r["row"], r["what"], rounds, " ".join("%.1f" % l for l in getattr(r["ours"], "loads", []))))
        if r.get("orders"):
            names = ["ours"] + [name for name, _, _ in r["refs"]]
            print("    order of the first round: %s (turned by one each round)"
                  % ", ".join(names[i] for i in r["orders"][0] if i < len(names)))
        print("    ours: %s%s" % (self.describe(r["ours"], r["build"]), self.per_file(r["ours"], r["build"])))
        for name, m, kind in r["refs"]:
            print("    %s [%s]: %s%s" % (name, kind, self.describe(m, r["build"]), self.per_file(m, r["build"])))
        sys.stdout.flush()

    @staticmethod
    def cpu_per_file(m, b):
        if b is None or not m.ok or not b["entries"]:
            return None
        return m.cpu / len(b["entries"]) * 1e6

    def per_file(self, m, b):
        us = self.cpu_per_file(m, b)
        return "" if us is None else "; CPU %.0f µs per file" % us

    @staticmethod
    def memory_ok(o):
        return o.peak * MIB / 1e6 < MEMORY_GOAL_MB

    def table(self):
        lines = ["| # | row | load | ours: whole process (operation alone), main thread, peak | CPU µs/file ours"
                 " | best peer (same work) | CPU µs/file peer | ratios (peer / ours) | of the machine limit"
                 " | goal | met |",
                 "|---|---|---|---|---|---|---|---|---|---|---|"]
        for r in self.rows:
            o, b = r["ours"], r["build"]
            load = "%.1f–%.1f" % (r["load"], r["load_after"])
            if not o.ok:
                ours = "n/a" if getattr(o, "unavailable", False) else "FAILED"
            else:
                ours = "%.2f s [%.2f–%.2f]" % (o.wall, getattr(o, "low", o.wall), getattr(o, "high", o.wall))
                if hasattr(o, "wall_inner"):
                    ours += " (%.2f s)" % o.wall_inner
                if o.main_cpu is not None and getattr(o, "wall_inner", 0) > 0:
                    ours += ", main %.0f%%" % (100.0 * o.main_cpu / o.wall_inner)
                ours += ", %.0f MiB" % o.peak
            us = self.cpu_per_file(o, b)
            ours_us = "—" if us is None else "%.0f" % us
            peers = [(name, m) for name, m, kind in r["refs"] if kind == "peer" and m.ok]
            if not peers and r["row"] != "5":
                # Its peers' tools are not installed: nothing to hold it against.
                lines.append("| %s | %s | %s | %s | %s | no peer measured | — | — | — | — | — |"
                             % (r["row"], r["what"], load, ours, ours_us))
                continue
            if not peers:
                met = o.ok and self.memory_ok(o) and o.wall < 0.5
                lines.append("| %s | %s | %s | %s | %s | — | — | — | — | < 0.5 s, < %d MB | %s |"
                             % (r["row"], r["what"], load, ours, ours_us, MEMORY_GOAL_MB, "yes" if met else "no"))
                continue
            name, best = min(peers, key=lambda nm: nm[1].wall)
            ratios, met, goal_text = [], o.ok and self.memory_ok(o), []
            for ref_name, m, kind in r["refs"]:
                if kind == "limit" or not m.ok or not o.ok or o.wall <= 0:
                    continue
                ratios.append("%s %.2f×%s" % (ref_name, m.wall / o.wall, self.ratio_spread(m, o)))
            for goal_name, factor in r["goals"].items():
                target = best if goal_name == "" else dict(peers).get(goal_name)
                if target is None:
                    continue
                met = met and o.ok and target.wall / o.wall >= factor
                goal_text.append("≥ %.1f× %s" % (factor, goal_name or "best peer"))
            if r["row"] == "1" and b["bytes"] < len(b["entries"]) * MIB:
                # The cost per request; for files of 64 MiB the MD5 alone
                # takes 100 ms each.
                met = met and us is not None and us <= 300
                goal_text.append("≤ 300 µs/file")
            limit = [m for _, m, kind in r["refs"] if kind == "limit" and m.ok]
            fraction = "%.0f %%" % (100.0 * limit[0].wall / o.wall) if limit and o.ok and o.wall > 0 else "—"
            peer_us = self.cpu_per_file(best, b)
            lines.append("| %s | %s | %s | %s | %s | %s %.2f s [%.2f–%.2f] | %s | %s | %s | %s, < %d MB | %s |" % (
                r["row"], r["what"], load, ours, ours_us, name, best.wall, getattr(best, "low", best.wall),
                getattr(best, "high", best.wall),
                "—" if peer_us is None else "%.0f" % peer_us, "; ".join(ratios) or "—", fraction,
                ", ".join(goal_text), MEMORY_GOAL_MB, "yes" if met else "no"))
        return "\n".join(lines)

    @staticmethod
    def ratio_spread(peer, ours):
        """The lowest and highest ratio of the rounds, each round's peer time
        over the same round's time of ours."""
        pairs = [(p, o) for p, o in zip(getattr(peer, "walls", []), getattr(ours, "walls", [])) if p and o]
        if len(pairs) < 2:
            return ""
        ratios = [p / o for p, o in pairs]
        return " [%.2f–%.2f]" % (min(ratios), max(ratios))

    def cleanup(self):
        self.stop_nginx()
        if not self.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print("kept", self.work)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--reps", type=int, default=int(os.environ.get("VYR_BENCH_REPS", "5")),
                        help="rounds per row (at least 5 for a figure to report)")
    parser.add_argument("--quiet-load", type=float, default=None,
                        help="before each round, wait until the 1-minute load average is below this")
    parser.add_argument("--quiet-wait", type=int, default=600,
                        help="the longest wait for --quiet-load, in seconds, before the round runs anyway")
    parser.add_argument("--keep", action="store_true", default=os.environ.get("VYR_BENCH_KEEP") == "1")
    parser.add_argument("--small", action="store_true", help="tiny builds, to try the script itself")
    parser.add_argument("--work", help="a work folder to use and keep; its sample builds are reused")
    parser.add_argument("--rows", default="", help="only these row groups, e.g. 1,4")
    args = parser.parse_args()
    rows = set(r for r in args.rows.split(",") if r)
    bench = Bench(args.build, args.reps, args.keep, args.small, args.work, rows, args.quiet_load, args.quiet_wait)
    try:
        print("work folder", bench.work, "; load", os.getloadavg(), flush=True)
        bench.generate()
        bench.start_nginx()
        bench.run_rows()
        bench.stop_nginx()
        print("\nload average at the end: %.1f %.1f %.1f on %d cores\n" % (os.getloadavg() + (os.cpu_count(),)))
        if bench.rows:
            print("Medians of %d rounds, [lowest–highest] of the rounds; the load column is the 1-minute load"
                  " average before the rounds (lowest–highest).\n" % bench.reps)
            print(bench.table())
        if bench.play_rows:
            print(bench.play_table())
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
