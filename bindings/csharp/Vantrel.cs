// C# declarations of the vantrel library's C interface (vantrel.h), for .NET
// and mono hosts.  The library name "vantrel" resolves to vantrel.dll on
// Windows and to libvantrel.so on Linux (found through the usual loader path,
// e.g. LD_LIBRARY_PATH, or next to the program).
//
// Frame and debug callbacks run on the library's delivery thread, one at a
// time (see vantrel.h): they may write to the reader, or Invoke onto a
// window's thread that is writing itself.  The data pointers they receive are
// valid only until they return, so copy what you need with Marshal.Copy or
// Native.Copy.
// A delegate handed to the library must stay alive for as long as the library
// may call it: the Link class keeps every one it registers.  Call
// Native.wcid_manage_thread_stop() (or Link.Stop()) before the process ends,
// and always before the library is unloaded.
using System;
using System.Runtime.InteropServices;

namespace Vantrel
{

/// <summary>One well-formed frame from the reader: command byte, payload pointer and length.</summary>
[UnmanagedFunctionPointer(CallingConvention.Cdecl)]
public delegate void FrameCallback(byte type, IntPtr data, int length);

/// <summary>The bytes of one packet on the debug channel (1 to 64).</summary>
[UnmanagedFunctionPointer(CallingConvention.Cdecl)]
public delegate void DebugCallback(IntPtr data, int length);

/// <summary>Firmware progress: image bytes acknowledged so far and the image size.</summary>
[UnmanagedFunctionPointer(CallingConvention.Cdecl)]
public delegate void ProgressCallback(uint sent, uint total);

/// <summary>The library's exports, one to one.</summary>
public static class Native
{
    public const string Library = "vantrel";

    /// <summary>Link state when no reader is open.</summary>
    public const int NotConnected = -1;
    public const int BootLoader = 0x2330;
    public const int RunMode = 0x2331;
    public const int RunModeSecond = 0x2332;

    /// <summary>Largest payload of one command frame.</summary>
    public const int MaxPayload = 65530;

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcid_manage_thread_init(FrameCallback frameCb, DebugCallback debugCb);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcid_manage_thread_stop();

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcid_device_connect_state();

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcid_data_write(byte[] data, ushort length, byte endFlag);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int wcid_debug_write(byte[] data, ushort length);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int device_cmd_send(byte command, byte[] data, uint length);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
               BestFitMapping = false, ThrowOnUnmappableChar = true)]
    public static extern int fw_update_send(string fileName, byte[] image, int size);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    public static extern int fw_update_progress_set(ProgressCallback cb);

    /// <summary>Copies the bytes a callback received into a new array.</summary>
    public static byte[] Copy(IntPtr data, int length)
    {
        var bytes = new byte[length > 0 ? length : 0];
        if (bytes.Length > 0 && data != IntPtr.Zero)
            Marshal.Copy(data, bytes, 0, bytes.Length);
        return bytes;
    }
}

/// <summary>
/// The exports with the callbacks kept alive: a registered delegate stays
/// referenced until another of its kind replaces it, as in the library.
/// </summary>
public static class Link
{
    static readonly object guard = new object();
    // Held, never read: the references keep the delegates from the collector
    // while the library holds pointers to them.
#pragma warning disable 414
    static FrameCallback frame;
    static DebugCallback debug;
    static ProgressCallback progress;
#pragma warning restore 414

    /// <summary>Starts the manager; a null callback keeps the registered one.</summary>
    public static int Start(FrameCallback frameCb, DebugCallback debugCb)
    {
        lock (guard) {
            if (frameCb != null)
                frame = frameCb;
            if (debugCb != null)
                debug = debugCb;
            return Native.wcid_manage_thread_init(frameCb, debugCb);
        }
    }

    /// <summary>Stops the manager; returns once no library thread is left.</summary>
    public static int Stop()
    {
        return Native.wcid_manage_thread_stop();
    }

    public static int State
    {
        get { return Native.wcid_device_connect_state(); }
    }

    /// <summary>Sends one command frame; the frame length, or -1.</summary>
    public static int Send(byte command, byte[] payload)
    {
        payload = payload ?? new byte[0];
        return Native.device_cmd_send(command, payload, (uint)payload.Length);
    }

    /// <summary>Raw bytes on the data channel, ended as a message when end is true.</summary>
    public static int WriteData(byte[] data, bool end)
    {
        if (data.Length > ushort.MaxValue)
            throw new ArgumentException("at most 65535 bytes per write", "data");
        return Native.wcid_data_write(data, (ushort)data.Length, (byte)(end ? 1 : 0));
    }

    /// <summary>Raw bytes on the debug channel; the number of bytes not sent.</summary>
    public static int WriteDebug(byte[] data)
    {
        if (data.Length > ushort.MaxValue)
            throw new ArgumentException("at most 65535 bytes per write", "data");
        return Native.wcid_debug_write(data, (ushort)data.Length);
    }

    /// <summary>Sets (or with null clears) the firmware progress callback.</summary>
    public static int SetProgress(ProgressCallback cb)
    {
        lock (guard) {
            progress = cb;
            return Native.fw_update_progress_set(cb);
        }
    }

    /// <summary>Updates the firmware; blocks for seconds.  0 on success, -1 otherwise.</summary>
    public static int UpdateFirmware(string fileName, byte[] image)
    {
        return Native.fw_update_send(fileName, image, image.Length);
    }
}

}
