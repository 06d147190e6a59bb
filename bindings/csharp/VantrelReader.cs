// A reader object over the declarations in Vantrel.cs, for hosts that want
// events, exceptions and IDisposable rather than the C calls themselves.
//
//   using (var reader = new VantrelReader(SynchronizationContext.Current)) {
//       reader.FrameReceived += frame => label.Text = frame.Type.ToString("x2");
//       reader.CallbackError += e => log.Add(e.ToString());
//       reader.Start();
//       ...
//       Frame answer = reader.Request(0x10, new byte[] { 1 }, TimeSpan.FromSeconds(1));
//   }   // Dispose stops the manager: once it has returned, no event is raised
//
// Where the events run.  The library calls its frame, debug and link
// callbacks on its delivery thread, one at a time, in the order the reader
// sent.  The reader copies each frame there (the library's buffer is valid
// only during the call) and then:
//   - without a SynchronizationContext, raises the event on that thread: the
//     handler may write to the reader (Send, WriteData), but holds up the next
//     frames while it runs, and must not wait for a thread that may be inside
//     Dispose (or wcid_manage_thread_stop), which waits for the handler;
//   - with one (a window's, SynchronizationContext.Current on its thread),
//     posts the event to it with Post, which returns at once: the library never
//     waits for the window, and the window gets the frames in order.  This is
//     Control.BeginInvoke (Dispatcher.BeginInvoke in WPF).  Control.Invoke,
//     which waits for the window's thread, is what to avoid in a handler on the
//     delivery thread: the library does not deadlock a window thread that is
//     only writing (writes never wait for callbacks), but a window that closes
//     and disposes the reader (or stops the manager, or sets the link
//     callback) while a handler waits in Invoke waits for that handler, which
//     waits for the window: neither returns.
// Request() gets its answer on the delivery thread, so it works from the
// window's thread too, whatever the window is doing meanwhile.
//
// Exceptions.  A handler's exception must not leave the callback (an
// exception that crosses back into the library ends the process), so the
// reader catches it and raises CallbackError with it, on the same thread.
// Without a CallbackError handler, or when that handler throws, the exception
// is kept and the next call of Start, Send, Request, WriteData, WriteDebug,
// Select, WaitForOpen or UpdateFirmware throws it as the InnerException of a
// VantrelCallbackException (only the first one kept is thrown).  A call into
// the library that fails throws VantrelException with the reason
// (wcid_last_error(), read on the calling thread right after the call) and its
// sentence (wcid_error_text()).
//
// Lifetime.  The library runs one manager per process and keeps calling the
// last frame and debug callbacks it was given, also after a stop (a later
// wcid_manage_thread_init(NULL, NULL) reuses them).  So the delegates it
// gets are static, never collected, and hand each call on to the reader that
// is started, or drop it: one VantrelReader is started at a time, and mixing
// it with the Link class's Start replaces one's callbacks by the other's.
// Dispose() stops the manager and returns once no event handler runs on the
// delivery thread any more; a handler posted to a context is skipped when it
// comes after Dispose began (one already running on the context's thread
// while another thread disposes may still be finishing).  Dispose the reader
// before the process ends.
using System;
using System.Collections.Generic;
using System.IO;
using System.Threading;

namespace Vantrel
{

/// <summary>A call into the library failed; Reason says why (wcid_last_error).</summary>
public class VantrelException : Exception
{
    public VantrelException(string operation, WcidError reason, int written = -1)
        : base(Describe(operation, reason, written))
    {
        Operation = operation;
        Reason = reason;
        ReasonText = Native.ErrorText((int)reason);
        Written = written;
    }

    /// <summary>The library's function that failed, or what was going on.</summary>
    public string Operation { get; private set; }
    public WcidError Reason { get; private set; }
    /// <summary>wcid_error_text() for the reason: a sentence for a person.</summary>
    public string ReasonText { get; private set; }
    /// <summary>For a write that sent part of its bytes, how many went out; else -1.</summary>
    public int Written { get; private set; }

    static string Describe(string operation, WcidError reason, int written)
    {
        string text =
            string.Format("{0}: {1} ({2})", operation, Native.ErrorText((int)reason), reason);
        return written >= 0 ? string.Format("{0}, {1} bytes written", text, written) : text;
    }
}

/// <summary>An event handler (or the firmware progress handler) threw; InnerException is
/// what it threw.</summary>
public class VantrelCallbackException : Exception
{
    public VantrelCallbackException(string message, Exception inner) : base(message, inner) {}
}

/// <summary>One frame from the reader, copied out of the library's buffer.</summary>
public sealed class Frame
{
    public Frame(byte type, byte[] payload)
    {
        Type = type;
        Payload = payload;
    }

    /// <summary>The frame's command byte.</summary>
    public byte Type { get; private set; }
    public byte[] Payload { get; private set; }
}

/// <summary>The link opened (State the product ID, Reason Ok) or closed (State -1).</summary>
public sealed class LinkChange
{
    public LinkChange(int state, WcidError reason)
    {
        State = state;
        Reason = reason;
    }

    public int State { get; private set; }
    public WcidError Reason { get; private set; }
    public bool IsOpen
    {
        get {
            return State >= 0;
        }
    }
}

/// <summary>The reader: starts the manager, raises its frames as events, and stops it on
/// Dispose.  See the notes at the top of VantrelReader.cs for threads and exceptions.</summary>
public sealed class VantrelReader : IDisposable
{
    // Handed to the library once and for all (see Lifetime above).
    static readonly FrameCallback frameThunk = OnFrame;
    static readonly DebugCallback debugThunk = OnDebug;
    static readonly LinkCallback linkThunk = OnLink;
    static readonly object startGuard = new object();
    static volatile VantrelReader started;
    // Set while the library's callback runs on this thread.
    [ThreadStatic]
    static bool inDelivery;

    sealed class Waiter
    {
        public Func<Frame, bool> IsAnswer;
        public Frame Answer;
        public Exception Error;
        public readonly ManualResetEventSlim Done = new ManualResetEventSlim();
    }

    readonly SynchronizationContext context;
    readonly object waitGuard = new object();
    readonly List<Waiter> waiters = new List<Waiter>();
    volatile bool disposed;
    Exception pending;

    /// <summary>Frames from the reader (but those of command 0x40), in order.</summary>
    public event Action<Frame> FrameReceived;
    /// <summary>The bytes of each packet on the debug channel.</summary>
    public event Action<byte[]> DebugReceived;
    /// <summary>Each opening and closing of the link, in order with the frames.</summary>
    public event Action<LinkChange> LinkChanged;
    /// <summary>An exception an event handler threw, raised where that handler ran.</summary>
    public event Action<Exception> CallbackError;

    /// <summary>Events on the library's delivery thread.</summary>
    public VantrelReader() : this(null) {}

    /// <summary>Events posted to `context` (null: on the delivery thread).  It must run what
    /// is posted in order, as a window's context does.</summary>
    public VantrelReader(SynchronizationContext context) { this.context = context; }

    /// <summary>Registers the callbacks and starts the manager, which opens the reader when
    /// one is attached (see WaitForOpen).  Once the reader is disposed, never again.</summary>
    public void Start()
    {
        Enter();
        lock (startGuard)
        {
            if (started == this)
                return;
            if (started != null)
                throw new InvalidOperationException("another VantrelReader is started");
            started = this;
            Native.wcid_link_callback_set(linkThunk, IntPtr.Zero);
            if (Native.wcid_manage_thread_init(frameThunk, debugThunk) != 0) {
                var failure = Failure("wcid_manage_thread_init");
                Native.wcid_link_callback_set(null, IntPtr.Zero);
                started = null;
                throw failure;
            }
        }
    }

    /// <summary>Stops the manager (state -1, no events any more).  Not from inside a
    /// handler on the delivery thread, which the stop would wait for.</summary>
    public void Dispose()
    {
        if (inDelivery)
            throw new InvalidOperationException(
                "Dispose from an event handler on the delivery thread would wait for itself");
        lock (startGuard)
        {
            if (disposed)
                return;
            disposed = true;
            FailWaiters(new ObjectDisposedException(GetType().Name));
            if (started != this)
                return;
            // Waits for the handler running on the delivery thread, if any; the ones
            // after it see `disposed` and return.
            Native.wcid_manage_thread_stop();
            Native.wcid_link_callback_set(null, IntPtr.Zero);
            started = null;
        }
    }

    /// <summary>-1 while no reader is open, else the product ID it opened under.</summary>
    public int State
    {
        get {
            return Native.wcid_device_connect_state();
        }
    }

    public bool IsOpen
    {
        get {
            return State >= 0;
        }
    }

    /// <summary>Why no reader is open (NotStarted once disposed); Ok while one is.</summary>
    public WcidError Problem
    {
        get {
            return (WcidError)Native.wcid_link_problem();
        }
    }

    /// <summary>Waits until a reader is open; false when none opened in time.</summary>
    public bool WaitForOpen(TimeSpan timeout)
    {
        Enter();
        var until = DateTime.UtcNow + timeout;
        while (!IsOpen) {
            if (DateTime.UtcNow >= until || disposed)
                return false;
            Thread.Sleep(10);
        }
        return true;
    }

    /// <summary>Chooses the reader by port ("1-4.2") or serial number; null: any.</summary>
    public void Select(string portOrSerial)
    {
        Enter();
        if (Native.wcid_reader_select(portOrSerial) != 0)
            throw Failure("wcid_reader_select");
    }

    /// <summary>The attached readers, in port order.</summary>
    public static ReaderInfo[] Readers() { return Native.Readers(); }

    /// <summary>The open reader: its port, product ID, bus, address and serial number
    /// (wcid_reader_current); null while none is open.</summary>
    public ReaderInfo? Info
    {
        get {
            ReaderInfo info;
            if (disposed || Native.wcid_reader_current(out info) != 0)
                return null;
            return info;
        }
    }

    /// <summary>Sends one command frame (payload null: empty).</summary>
    public void Send(byte command, byte[] payload)
    {
        Enter();
        payload = payload ?? new byte[0];
        if (Native.device_cmd_send(command, payload, (uint)payload.Length) < 0)
            throw Failure("device_cmd_send");
    }

    /// <summary>Sends a command and returns its answer: the first frame with the same
    /// command byte from the moment of the call.</summary>
    public Frame Request(byte command, byte[] payload, TimeSpan timeout)
    {
        return Request(command, payload, frame => frame.Type == command, timeout);
    }

    /// <summary>Sends a command and returns the first frame `isAnswer` accepts (it runs on
    /// the delivery thread).  Throws TimeoutException when none came in time, and
    /// VantrelException when the link closed meanwhile.  The answer is raised as
    /// FrameReceived too.</summary>
    public Frame Request(byte command, byte[] payload, Func<Frame, bool> isAnswer, TimeSpan timeout)
    {
        if (inDelivery)
            throw new InvalidOperationException(
                "Request from an event handler on the delivery thread would wait for itself");
        var waiter = new Waiter { IsAnswer = isAnswer };
        lock (waitGuard)
        {
            waiters.Add(waiter);
        }
        try {
            Send(command, payload);
            if (!waiter.Done.Wait(timeout))
                throw new TimeoutException(
                    string.Format("no answer to command 0x{0:x2} within {1}", command, timeout));
            if (waiter.Error is VantrelException || waiter.Error is ObjectDisposedException)
                throw waiter.Error;
            if (waiter.Error != null)
                throw new VantrelCallbackException("the answer's test threw", waiter.Error);
            return waiter.Answer;
        } finally {
            lock (waitGuard)
            {
                waiters.Remove(waiter);
            }
            waiter.Done.Dispose();
        }
    }

    /// <summary>Raw bytes on the data channel, ended as a message when `end` is set.
    /// Throws VantrelException (Written: how many went out) unless all went out.</summary>
    public void WriteData(byte[] data, bool end)
    {
        Enter();
        CheckLength(data);
        int written = Native.wcid_data_write(data, (ushort)data.Length, (byte)(end ? 1 : 0));
        if (written != data.Length)
            throw Failure("wcid_data_write", Math.Max(written, 0));
    }

    /// <summary>Raw bytes on the debug channel; throws VantrelException unless every
    /// chunk was handed to the bus.</summary>
    public void WriteDebug(byte[] data)
    {
        Enter();
        CheckLength(data);
        int unsent = Native.wcid_debug_write(data, (ushort)data.Length);
        if (unsent != 0)
            throw Failure("wcid_debug_write", data.Length - unsent);
    }

    /// <summary>Updates the firmware; blocks for seconds, so call it from a worker thread
    /// rather than a window's.  `progress` (may be null) runs on this thread; when it throws,
    /// the update is cancelled and its exception comes back in a
    /// VantrelCallbackException.</summary>
    public void UpdateFirmware(string fileName, byte[] image, Action<uint, uint> progress)
    {
        Enter();
        if (image == null)
            throw new ArgumentNullException("image");
        Exception thrown = null;
        ProgressCallback cb = null;
        if (progress != null)
            cb = (sent, total) =>
            {
                if (thrown != null)
                    return;
                try {
                    progress(sent, total);
                } catch (Exception e) {
                    thrown = e;
                    Native.fw_update_cancel();
                }
            };
        if (Native.fw_update_progress_set(Link.Keep(cb)) != 0)
            throw Failure("fw_update_progress_set");
        try {
            int result = Native.fw_update_send(fileName, image, image.Length);
            var failure = result != 0 ? Failure("fw_update_send") : null;
            if (thrown != null)
                throw new VantrelCallbackException(
                    "the progress handler threw; the update was cancelled", thrown);
            if (failure != null)
                throw failure;
        } finally {
            Native.fw_update_progress_set(null);
        }
    }

    /// <summary>Updates the firmware with the image in the file at `path`, sent under the
    /// file's name (see UpdateFirmware).  The file is looked at before a byte of it is read:
    /// one that the system reports no size for (empty, or no regular file: a device such as
    /// /dev/zero, a pipe) or one larger than Native.MaxImage throws ArgumentException, and
    /// only its size is read.</summary>
    public void UpdateFirmwareFile(string path, Action<uint, uint> progress)
    {
        UpdateFirmware(Path.GetFileName(path), ReadImage(path), progress);
    }

    static byte[] ReadImage(string path)
    {
        if (path == null)
            throw new ArgumentNullException("path");
        string shown = Native.Printable(path);
        var info = new FileInfo(path);
        if (!info.Exists)
            throw new FileNotFoundException(string.Format("{0} does not exist", shown));
        if ((info.Attributes & (FileAttributes.Directory | FileAttributes.Device)) != 0 ||
            info.Length == 0)
            throw new ArgumentException(
                string.Format("{0} is empty or no regular file: nothing to flash", shown), "path");
        if (info.Length > Native.MaxImage)
            throw new ArgumentException(string.Format("{0} is too large: {1} bytes (at most {2})",
                                                      shown, info.Length, Native.MaxImage),
                                        "path");
        var image = new byte[info.Length];
        using (var stream = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.Read))
        {
            // .NET tells a device or a pipe by this where the size could not.
            if (!stream.CanSeek)
                throw new ArgumentException(
                    string.Format("{0} is no regular file: nothing to flash", shown), "path");
            for (int done = 0; done < image.Length;) {
                int n = stream.Read(image, done, image.Length - done);
                if (n <= 0)
                    throw new IOException(
                        string.Format("{0} became shorter while it was read", shown));
                done += n;
            }
        }
        return image;
    }

    /// <summary>Ends a running update at once (any thread); false when none runs.</summary>
    public bool CancelUpdate() { return Native.fw_update_cancel() == 0; }

    // --- the library's callbacks -------------------------------------------------

    static void OnFrame(byte type, IntPtr data, int length)
    {
        Deliver(reader =>
                {
                    var frame = new Frame(type, Native.Copy(data, length));
                    reader.Answer(frame);
                    return () => Fire(reader.FrameReceived, frame);
                });
    }

    static void OnDebug(IntPtr data, int length)
    {
        Deliver(reader =>
                {
                    var bytes = Native.Copy(data, length);
                    return () => Fire(reader.DebugReceived, bytes);
                });
    }

    static void OnLink(int state, int reason, IntPtr user)
    {
        Deliver(reader =>
                {
                    var change = new LinkChange(state, (WcidError)reason);
                    if (!change.IsOpen)
                        reader.FailWaiters(new VantrelException("the link closed before the answer",
                                                                change.Reason));
                    return () => Fire(reader.LinkChanged, change);
                });
    }

    // On the delivery thread: `prepare` copies what the library lent and gives the
    // raising of the event, which runs here or on the context.  Nothing gets out.
    static void Deliver(Func<VantrelReader, Action> prepare)
    {
        VantrelReader reader = started;
        if (reader == null || reader.disposed)
            return;
        inDelivery = true;
        try {
            reader.Raise(prepare(reader));
        } catch (Exception e) {
            reader.Report(e);
        } finally {
            inDelivery = false;
        }
    }

    static void Fire<T>(Action<T> handler, T argument)
    {
        if (handler != null)
            handler(argument);
    }

    // Runs `raise` here, or posts it to the context, never letting its exception out.
    void Raise(Action raise)
    {
        if (context == null) {
            Run(raise);
            return;
        }
        context.Post(
            state =>
            {
                if (!disposed)
                    Run(raise);
            },
            null);
    }

    void Run(Action raise)
    {
        try {
            raise();
        } catch (Exception e) {
            Report(e);
        }
    }

    // Hands `e` to CallbackError, or keeps it for the next call.  Never throws.
    void Report(Exception e)
    {
        try {
            var handler = CallbackError;
            if (handler != null && !disposed) {
                handler(e);
                return;
            }
        } catch (Exception inHandler) {
            e = inHandler;
        }
        Interlocked.CompareExchange(ref pending, e, null);
    }

    // The waiting requests that take this frame get it.
    void Answer(Frame frame)
    {
        lock (waitGuard)
        {
            foreach (var waiter in waiters) {
                if (waiter.Done.IsSet)
                    continue;
                try {
                    if (!waiter.IsAnswer(frame))
                        continue;
                    waiter.Answer = frame;
                } catch (Exception e) {
                    waiter.Error = e;
                }
                waiter.Done.Set();
            }
        }
    }

    void FailWaiters(Exception error)
    {
        lock (waitGuard)
        {
            foreach (var waiter in waiters) {
                if (!waiter.Done.IsSet) {
                    waiter.Error = error;
                    waiter.Done.Set();
                }
            }
        }
    }

    // Every call: a handler's kept exception first, then a disposed reader.
    void Enter()
    {
        var kept = Interlocked.Exchange(ref pending, null);
        if (kept != null)
            throw new VantrelCallbackException("an event handler of the reader threw", kept);
        if (disposed)
            throw new ObjectDisposedException(GetType().Name);
    }

    // The reason of the call that just failed on this thread.
    static VantrelException Failure(string operation, int written = -1)
    {
        return new VantrelException(operation, (WcidError)Native.wcid_last_error(), written);
    }

    static void CheckLength(byte[] data)
    {
        if (data == null)
            throw new ArgumentNullException("data");
        if (data.Length > ushort.MaxValue)
            throw new ArgumentException("at most 65535 bytes per write", "data");
    }
}

}
