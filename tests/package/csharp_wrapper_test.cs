// VantrelReader (bindings/csharp/VantrelReader.cs) on mono against the Linux
// library and the emulated reader (run under vantrel-emu, which echoes command
// frames and stays silent on command 0x55).  The groups:
//   failures    a call that fails throws VantrelException with the reason and its text
//   direct      events on the delivery thread: open, a request and its answer, a
//               collection between start and the frames, one reader started at a time
//   throwing    a handler's exception goes to CallbackError, or is kept and thrown by
//               the next call; the process goes on and so do the frames
//   window      events posted to a window-like thread: in order, on that thread, and
//               the library not held up while the window is busy; Dispose on the
//               window thread with frames waiting for it: none raised after it
//   dispose     state back to stopped, calls refused, nothing raised afterwards
//   firmware    a request that the reader's reboot interrupts fails with the reason;
//               a progress handler that throws cancels the update and comes back to
//               the caller; an update with progress goes through
//   files       a firmware file is refused before it is read: /dev/zero, a 2 GiB
//               sparse file, a missing one; a reader's strings show escaped
// Exit code 0 when all held.
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.CompilerServices;
using System.Threading;
using Vantrel;

// A window's thread as far as the reader can tell: one thread running what is
// posted to it, in order.  Send (synchronous) is refused: the reader must only post.
sealed class WindowContext : SynchronizationContext
{
    readonly BlockingCollection<Action> queue = new BlockingCollection<Action>();
    public readonly Thread Thread;
    public int Sends;

    public WindowContext()
    {
        Thread = new Thread(Pump);
        Thread.IsBackground = true;
        Thread.Start();
    }

    void Pump()
    {
        SetSynchronizationContext(this);
        foreach (var item in queue.GetConsumingEnumerable())
            item();
    }

    public override void Post(SendOrPostCallback d, object state) { queue.Add(() => d(state)); }

    public override void Send(SendOrPostCallback d, object state)
    {
        Interlocked.Increment(ref Sends);
        throw new NotSupportedException("the reader must not wait for the window");
    }

    // Runs `action` on the window's thread after what is queued, and waits for it.
    public void Run(Action action)
    {
        using (var done = new ManualResetEventSlim())
        {
            queue.Add(() =>
                      {
                          action();
                          done.Set();
                      });
            if (!done.Wait(TimeSpan.FromSeconds(20)))
                throw new TimeoutException("the window's thread is stuck");
        }
    }

    public void Queue(Action action) { queue.Add(action); }
}

static class CsharpWrapperTest
{
    static bool ok = true;
    static readonly TimeSpan Answer = TimeSpan.FromSeconds(5);

    static void Check(bool cond, string what)
    {
        Console.WriteLine((cond ? "ok: " : "FAIL: ") + what);
        ok &= cond;
    }

    // Runs `call`, which must throw T; returns what it threw, or null.
    static T Throws<T>(Action call, string what)
        where T : Exception
    {
        try {
            call();
        } catch (T e) {
            Console.WriteLine("ok: {0} throws {1}: {2}", what, typeof(T).Name, e.Message);
            return e;
        } catch (Exception e) {
            Check(false,
                  string.Format("{0} throws {1}, not {2}", what, e.GetType().Name, typeof(T).Name));
            return null;
        }
        Check(false, what + " throws nothing");
        return null;
    }

    static bool WaitUntil(Func<bool> done)
    {
        var until = DateTime.UtcNow.AddSeconds(5);
        while (!done()) {
            if (DateTime.UtcNow > until)
                return false;
            Thread.Sleep(5);
        }
        return true;
    }

    static bool Same(byte[] a, byte[] b) { return a != null && b != null && a.SequenceEqual(b); }

    static void Failures()
    {
        using (var reader = new VantrelReader())
        {
            var e = Throws<VantrelException>(() => reader.Send(0x10, null), "a send before start");
            if (e != null)
                Check(e.Reason == WcidError.NotStarted && e.Operation == "device_cmd_send" &&
                          e.ReasonText == Native.ErrorText((int)WcidError.NotStarted) &&
                          e.ReasonText.Length > 0 && e.Message.Contains(e.ReasonText),
                      "it carries the reason NotStarted and its sentence");
            e = Throws<VantrelException>(() => reader.Select(new string('x', 64)),
                                         "a 64-character selection");
            if (e != null)
                Check(e.Reason == WcidError.Argument, "its reason is Argument");
            var busy = Throws<VantrelException>(() => reader.WriteData(new byte[3], true),
                                                "a write before start");
            if (busy != null)
                Check(busy.Reason == WcidError.NotStarted && busy.Written == 0,
                      "it wrote nothing, for the reason NotStarted");
        }
    }

    // Started here, so that nothing of this frame keeps the delegates the
    // library got: the collections below find only what the reader holds.
    [MethodImpl(MethodImplOptions.NoInlining)]
    static VantrelReader StartDirect(List<Frame> frames, List<string> links)
    {
        var reader = new VantrelReader();
        reader.FrameReceived += frame =>
        { lock (frames) frames.Add(frame); };
        reader.LinkChanged += change =>
        {
            lock (links)
                links.Add(change.IsOpen ? change.State.ToString("x4") : "closed " + change.Reason);
        };
        reader.Start();
        return reader;
    }

    static void Direct(VantrelReader reader, List<Frame> frames, List<string> links)
    {
        for (int i = 0; i < 3; i++) {
            GC.Collect();
            GC.WaitForPendingFinalizers();
        }
        Check(reader.WaitForOpen(TimeSpan.FromSeconds(10)) && reader.State == Native.RunMode,
              string.Format("the reader opened as 0x{0:x4}", reader.State));
        Check(reader.Problem == WcidError.Ok, "no link problem while open");
        var info = reader.Info;
        Check(info.HasValue && info.Value.Port == "250-1" && info.Value.ProductId == Native.RunMode &&
                  info.Value.Bus == 250 && info.Value.Serial == "VT0001",
              "Info tells the open reader's port, product ID, bus and serial number");
        Check(WaitUntil(() =>
                        { lock (links) return links.Contains("2331"); }),
              "LinkChanged saw it open");
        var payload = new byte[] { 0xde, 0xad, 0xbe, 0xef };
        var answer = reader.Request(0x7e, payload, Answer);
        Check(answer.Type == 0x7e && Same(answer.Payload, payload), "Request gets the echo");
        // Frames after the collections: every one delivered, in order, through the events.
        int before;
        lock (frames) before = frames.Count;
        for (int i = 0; i < 20; i++)
            reader.Send(0x20, new[] { (byte)i });
        reader.Request(0x21, null, Answer);
        lock (frames)
        {
            bool inOrder = frames.Count == before + 21;
            for (int i = 0; inOrder && i < 20; i++)
                inOrder = frames[before + i].Type == 0x20 && frames[before + i].Payload[0] == i;
            Check(inOrder, string.Format("21 frames after the collections, in order ({0})",
                                         frames.Count - before));
        }
        Throws<TimeoutException>(() => reader.Request(0x55, null, TimeSpan.FromMilliseconds(300)),
                                 "a command with no answer");
        using (var second = new VantrelReader())
            Throws<InvalidOperationException>(second.Start, "a second reader's start");
        Check(reader.State == Native.RunMode, "the first reader still open");
    }

    static void Throwing(VantrelReader reader)
    {
        var errors = new List<Exception>();
        int seen = 0;
        Thread errorThread = null;
        Action<Frame> thrower = frame =>
        {
            if (frame.Type == 0x33)
                throw new InvalidOperationException("thrown for 0x33 #" + frame.Payload[0]);
        };
        Action<Frame> counter = frame => Interlocked.Increment(ref seen);
        Action<Exception> onError = e =>
        {
            lock (errors)
            {
                errors.Add(e);
                errorThread = Thread.CurrentThread;
            }
        };
        reader.FrameReceived += counter;
        reader.FrameReceived += thrower;
        reader.CallbackError += onError;

        reader.Request(0x33, new byte[] { 1 }, Answer);
        Check(WaitUntil(() =>
                        { lock (errors) return errors.Count == 1; }),
              "CallbackError got the handler's exception");
        lock (errors) Check(errors.Count == 1 && errors[0] is InvalidOperationException &&
                                errors[0].Message == "thrown for 0x33 #1" &&
                                errorThread != Thread.CurrentThread,
                            "the exception itself, on the delivery thread");
        int after = seen;
        var answer = reader.Request(0x7e, new byte[] { 2 }, Answer);
        Check(answer.Payload[0] == 2 && seen > after, "frames go on after it");

        // No CallbackError handler: kept, and thrown by the next call (once).
        reader.CallbackError -= onError;
        var kept = Throws<VantrelCallbackException>(
            () =>
            {
                reader.Request(0x33, new byte[] { 3 }, Answer);
                // This answer comes after the 0x33 frame's handlers have run.
                reader.Request(0x7e, null, Answer);
                reader.Send(0x7e, null);
            },
            "the call after a handler threw with no CallbackError");
        if (kept != null)
            Check(kept.InnerException != null &&
                      kept.InnerException.Message == "thrown for 0x33 #3",
                  "its InnerException is what the handler threw");
        Check(reader.Request(0x7e, new byte[] { 4 }, Answer).Payload[0] == 4,
              "the next call after that works");
        lock (errors) Check(errors.Count == 1, "the removed CallbackError handler not called");
        reader.FrameReceived -= thrower;
        reader.FrameReceived -= counter;
    }

    static void Dispose(VantrelReader reader, List<Frame> frames)
    {
        // Frames on their way while it stops.
        for (int i = 0; i < 30; i++)
            reader.Send(0x7e, new[] { (byte)i });
        int late = 0;
        bool disposed = false;
        reader.FrameReceived += frame =>
        {
            if (Volatile.Read(ref disposed))
                Interlocked.Increment(ref late);
        };
        reader.LinkChanged += change =>
        {
            if (Volatile.Read(ref disposed))
                Interlocked.Increment(ref late);
        };
        reader.Dispose();
        Volatile.Write(ref disposed, true);
        Check(reader.State == Native.NotConnected && reader.Problem == WcidError.NotStarted,
              "after Dispose: state -1, the manager stopped");
        Check(!reader.Info.HasValue, "after Dispose: no Info");
        Throws<ObjectDisposedException>(() => reader.Send(0x7e, null), "a send after Dispose");
        Throws<ObjectDisposedException>(reader.Start, "a start after Dispose");
        reader.Dispose();
        Thread.Sleep(300);
        Check(late == 0, string.Format("no event after Dispose ({0})", late));
    }

    static void Window()
    {
        var window = new WindowContext();
        var frames = new List<Frame>();
        int offThread = 0, late = 0;
        bool disposed = false;
        Thread errorThread = null;
        var reader = new VantrelReader(window);
        reader.FrameReceived += frame =>
        {
            if (Thread.CurrentThread != window.Thread)
                Interlocked.Increment(ref offThread);
            if (disposed)
                late++;
            frames.Add(frame); // only the window's thread touches it
            if (frame.Type == 0x33)
                throw new InvalidOperationException("thrown on the window's thread");
        };
        reader.CallbackError += e => errorThread = Thread.CurrentThread;
        reader.Start();
        Check(reader.WaitForOpen(TimeSpan.FromSeconds(10)), "the reader opened again");

        // The window busy: answers still come, the frames wait for the window.
        using (var gate = new ManualResetEventSlim())
        {
            window.Queue(() => gate.Wait());
            for (int i = 0; i < 20; i++)
                reader.Send(0x20, new[] { (byte)i });
            bool answered = true;
            for (int i = 0; i < 5; i++)
                answered &= reader.Request(0x7e, new[] { (byte)i }, Answer).Payload[0] == i;
            Check(answered, "Request answered while the window's thread is busy");
            gate.Set();
        }
        window.Run(() =>
                   {
                       bool inOrder = frames.Count == 25;
                       for (int i = 0; inOrder && i < 20; i++)
                           inOrder = frames[i].Type == 0x20 && frames[i].Payload[0] == i;
                       Check(inOrder,
                             string.Format("all 25 frames reached the window, in order ({0})",
                                           frames.Count));
                   });
        reader.Request(0x33, null, Answer);
        window.Run(() =>
                   {});
        Check(errorThread == window.Thread, "CallbackError on the window's thread");

        // Dispose on the window's thread while frames are posted behind it.
        using (var gate = new ManualResetEventSlim())
        {
            window.Queue(() =>
                         {
                             gate.Wait();
                             reader.Dispose();
                             disposed = true;
                         });
            for (int i = 0; i < 20; i++)
                reader.Send(0x20, new[] { (byte)i });
            reader.Request(0x7e, null, Answer); // the 20 frames are posted by now
            gate.Set();
        }
        int total = 0;
        window.Run(() => total = frames.Count);
        Check(disposed && late == 0 && total == 26,
              string.Format("Dispose on the window's thread: no frame raised after it ({0} late)",
                            late));
        Check(offThread == 0 && window.Sends == 0,
              "every event posted, none sent or off the thread");
        Check(reader.State == Native.NotConnected, "state -1 after that Dispose");
    }

    static void Firmware()
    {
        var image = new byte[3000];
        for (int i = 0; i < image.Length; i++)
            image[i] = (byte)(i * 7);
        using (var reader = new VantrelReader())
        {
            reader.Start();
            Check(reader.WaitForOpen(TimeSpan.FromSeconds(10)), "open for the update");
            var e = Throws<VantrelException>(
                () => reader.UpdateFirmware("fw.bin", new byte[0], null), "an empty image");
            if (e != null)
                Check(e.Reason == WcidError.Argument, "its reason is Argument");
            // The reboot command: the reader leaves and comes back as its boot loader, so
            // a request waiting for an answer ends with the link's close.
            var gone = Throws<VantrelException>(
                () => reader.Request(0x40, null, frame => true, TimeSpan.FromSeconds(5)),
                "a request across the reader's reboot");
            if (gone != null)
                Check(gone.Reason == WcidError.Gone, "its reason is Gone");
            Check(WaitUntil(() => reader.State == Native.BootLoader), "the boot loader opened");
            var thrown = Throws<VantrelCallbackException>(
                () => reader.UpdateFirmware(
                    "fw.bin", image,
                    (sent, total) =>
                    { throw new InvalidOperationException("progress refused"); }),
                "an update whose progress handler throws");
            if (thrown != null)
                Check(thrown.InnerException.Message == "progress refused" &&
                          (WcidError)Native.wcid_last_error() == WcidError.Cancelled,
                      "it cancelled the update and carries the handler's exception");
            uint last = 0, calls = 0;
            try {
                reader.UpdateFirmware("fw.bin", image,
                                      (sent, total) =>
                                      {
                                          calls++;
                                          last = sent;
                                      });
                Check(last == image.Length && calls > 1,
                      string.Format("the update went through, progress {0} in {1} calls", last,
                                    calls));
            } catch (Exception ex) {
                Check(false, "the update went through: " + ex.Message);
            }
        }
    }

    static void Files()
    {
        using (var reader = new VantrelReader())
        {
            // Read whole, /dev/zero would fill the memory; refused, nothing is read.
            var zero = Throws<ArgumentException>(() => reader.UpdateFirmwareFile("/dev/zero", null),
                                                 "flashing /dev/zero");
            if (zero != null)
                Check(zero.Message.Contains("/dev/zero is empty or no regular file"),
                      "it says why: " + zero.Message);
            string huge = Path.Combine(Path.GetTempPath(), "vantrel-csharp-huge.bin");
            try {
                using (var f = new FileStream(huge, FileMode.Create))
                    f.SetLength(Native.MaxImage + 1);
                var big = Throws<ArgumentException>(() => reader.UpdateFirmwareFile(huge, null),
                                                    "flashing a sparse file of 2 GiB");
                if (big != null)
                    Check(big.Message.Contains("is too large: 2147483648 bytes (at most 2147483647)"),
                          "it says why: " + big.Message);
            } finally {
                File.Delete(huge);
            }
            Throws<FileNotFoundException>(() => reader.UpdateFirmwareFile(huge, null),
                                          "flashing a missing file");
        }
        var info = new ReaderInfo { Port = "250-1", ProductId = 0x2331,
                                    Serial = "A\n250-9 boot loader\r\u001b[2J\u0007" };
        string text = info.ToString();
        Check(text == "250-1 2e3c:2331 A\\x0a250-9 boot loader\\x0d\\x1b[2J\\x07",
              "a reader's strings show escaped: " + text);
    }

    static int Main()
    {
        // The first call into the library: a DllNotFoundException ends the program here.
        Console.WriteLine("library 0x{0:x6}", Native.vantrel_version());
        if (!LoadedLibrary.Check())
            return 1;
        Failures();
        var frames = new List<Frame>();
        var links = new List<string>();
        var reader = StartDirect(frames, links);
        try {
            Direct(reader, frames, links);
            Throwing(reader);
        } finally {
            Dispose(reader, frames);
        }
        Window();
        Firmware();
        Files();
        Console.WriteLine(ok ? "csharp wrapper: all passed" : "csharp wrapper: failures");
        return ok ? 0 : 1;
    }
}
