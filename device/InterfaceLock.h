#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/**
    One program per interface: a lock keyed by the interface's serial number that the system lets go of when the
    program holding it ends, however it ends.

    It is a file "<serial>.lock" in the user's runtime folder ($XDG_RUNTIME_DIR/qxport-tools; without that variable
    /tmp/qxport-tools-<uid>), locked with flock. The holder writes one line into it saying who holds it and what for,
    "qxport, process 1234, is upgrading this interface", which a program that is refused shows. The folder is used only
    when it is a real folder of this user that no one else may enter.

    Within one process the lock is shared: every holder of a serial number counts, the file stays locked until the last
    lets go, and its line tells the most demanding activity of them. Each object is one holder, used by one thread at a
    time; different objects may be used from any threads.
*/
class InterfaceLock
{
public:
    /** What the holder does with the interface; a later one outranks an earlier one in the line. */
    enum class Activity
    {
        inUse,
        writingSettings,
        upgrading
    };

    /** Why a lock was not had: another program holds it (its line), or the lock itself cannot be made. */
    struct Refusal
    {
        juce::String holder;    // "QxPORT Tools, process 1234, is upgrading this interface"
        juce::String problem;   // a sentence saying what is wrong with the lock folder and what to do

        juce::String text() const   { return holder.isNotEmpty() ? holder : problem; }
        bool isEmpty() const        { return holder.isEmpty() && problem.isEmpty(); }
    };

    explicit InterfaceLock (Activity activity = Activity::inUse);
    ~InterfaceLock();

    /**
        Takes the lock of the interface with that serial number (24 hexadecimal digits). Held by this object already,
        it stays held; another serial number held before is let go once the new one is had. Returns false when another
        program holds it or the lock cannot be made: refusal() says which, and what was held before stays held.
    */
    bool take (const juce::String& serialNumber);

    /** Lets go; the file is removed when no other holder in this process keeps it. */
    void release();

    bool isHeld() const                     { return ! heldSerial.isEmpty(); }
    const juce::String& serial() const      { return heldSerial; }
    const Refusal& refusal() const          { return lastRefusal; }

    /** Changes what this holder does; the line is written again when that changes it. */
    void setActivity (Activity newActivity);
    Activity getActivity() const            { return activity; }

    //==============================================================================
    /** The name the line gives this program: "QxPORT Tools" unless set, "qxport" for the command line. */
    static void setProgramName (const juce::String& name);

    /** "qxport, process 1234, is upgrading this interface" */
    static juce::String holderLine (const juce::String& program, int processId, Activity activity);

    /** Where the lock files live for that value of XDG_RUNTIME_DIR (empty or relative: the fallback under /tmp). */
    static juce::File folderFor (const juce::String& runtimeDirectory);

    /** The folder for this process's environment. */
    static juce::File lockFolder();

    /** Makes the folder (mode 0700) when it is missing; fails with a sentence unless it is a real folder of this user that no one else may enter. */
    static juce::Result checkFolder (const juce::File& folder);

private:
    bool takeLocked (const juce::String& serialNumber);
    void releaseLocked();

    juce::String heldSerial;
    Activity activity;
    Refusal lastRefusal;

    JUCE_DECLARE_NON_COPYABLE (InterfaceLock)
};

//==============================================================================
/**
    A link's hold on the interface it talks to: taken when the interface says who it is, before anything is read or
    programmed, and kept while the link is connected. Refused, it remembers the interface and its ports, so that a later
    look at the ports only tries the lock again and asks the interface nothing until it is free.

    Used by one link, under that link's own lock.
*/
class LinkHold
{
public:
    /**
        Takes the lock of the interface that answered with that serial number; false when refused. Refused, the
        interface held before is let go, unless keepHeldOnRefusal (its upgrade still waits for it).
    */
    bool claim (const juce::String& serialNumber, bool keepHeldOnRefusal);

    /** The refused interface sits at those ports: later looks try its lock again. */
    void refusedAt (const juce::String& inputIdentifier, const juce::String& outputIdentifier, bool bootloader);

    /**
        At a look at the ports that found an interface at those identifiers: true while it is the refused one and its
        lock is still held elsewhere. holderChanged tells whether the holder's line differs from the one shown last.
    */
    bool stillRefused (const juce::String& inputIdentifier, const juce::String& outputIdentifier, bool& holderChanged);

    /** Lets go of the interface and forgets a refusal. */
    void release();

    void setActivity (InterfaceLock::Activity activity)    { lock.setActivity (activity); }

    bool isHeld() const                             { return lock.isHeld(); }
    bool isRefused() const                          { return refused; }
    bool refusedBootloader() const                  { return refusedIsBootloader; }
    const InterfaceLock::Refusal& refusal() const   { return lock.refusal(); }

private:
    InterfaceLock lock;
    std::atomic<bool> refused { false };    // also read by front ends, which hold no lock of the link
    bool refusedIsBootloader = false;
    juce::String refusedSerial, refusedInput, refusedOutput, shownText;
};
