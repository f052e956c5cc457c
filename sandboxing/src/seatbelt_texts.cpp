// The fixed texts of the Seatbelt profile.

#include "sandboxing/seatbelt.hpp"

namespace qv::sandboxing {

// Base profile text. It opens with (deny default), so any operation not matched by a later allow
// rule is refused. It grants exec, fork, signals and process info, the last two only within the
// same sandbox. It allows writes to /dev/null only when that path is a character device, and reads
// of a fixed list of sysctls matched by exact name or by prefix, plus the one sysctl write. It
// also allows POSIX semaphores, shared memory whose names match the regex, and pty allocation.
// Reading and writing /dev/ttysN requires the pty extension, while ioctl on those terminals does
// not. The SBPL delimiter lets the text hold quotes and parentheses unescaped.
const std::string_view SEATBELT_BASE_POLICY = R"SBPL((version 1)

; start with closed-by-default
(deny default)

; child processes inherit the policy of their parent
(allow process-exec)
(allow process-fork)
(allow signal (target same-sandbox))

; allow introspection of processes in the same sandbox
(allow process-info* (target same-sandbox))

; writing to /dev/null is always harmless
(allow file-write-data
  (require-all
    (path "/dev/null")
    (vnode-type CHARACTER-DEVICE)))

; sysctls that runtimes read to learn about the machine; kern.sysv.semmns
; answers sysconf(_SC_SEM_NSEMS_MAX), which process pools ask for
(allow sysctl-read
  (sysctl-name "hw.activecpu")
  (sysctl-name "hw.busfrequency_compat")
  (sysctl-name "hw.byteorder")
  (sysctl-name "hw.cacheconfig")
  (sysctl-name "hw.cachelinesize_compat")
  (sysctl-name "hw.cpufamily")
  (sysctl-name "hw.cpufrequency_compat")
  (sysctl-name "hw.cputype")
  (sysctl-name "hw.l1dcachesize_compat")
  (sysctl-name "hw.l1icachesize_compat")
  (sysctl-name "hw.l2cachesize_compat")
  (sysctl-name "hw.l3cachesize_compat")
  (sysctl-name "hw.logicalcpu_max")
  (sysctl-name "hw.machine")
  (sysctl-name "hw.model")
  (sysctl-name "hw.memsize")
  (sysctl-name "hw.ncpu")
  (sysctl-name "hw.nperflevels")
  (sysctl-name-prefix "hw.optional.arm.")
  (sysctl-name-prefix "hw.optional.armv8_")
  (sysctl-name "hw.packages")
  (sysctl-name "hw.pagesize_compat")
  (sysctl-name "hw.pagesize")
  (sysctl-name "hw.physicalcpu")
  (sysctl-name "hw.physicalcpu_max")
  (sysctl-name "hw.logicalcpu")
  (sysctl-name "hw.cpufrequency")
  (sysctl-name "hw.tbfrequency_compat")
  (sysctl-name "hw.vectorunit")
  (sysctl-name "machdep.cpu.brand_string")
  (sysctl-name "kern.argmax")
  (sysctl-name "kern.hostname")
  (sysctl-name "kern.maxfilesperproc")
  (sysctl-name "kern.maxproc")
  (sysctl-name "kern.osproductversion")
  (sysctl-name "kern.osrelease")
  (sysctl-name "kern.ostype")
  (sysctl-name "kern.osvariant_status")
  (sysctl-name "kern.osversion")
  (sysctl-name "kern.secure_kernel")
  (sysctl-name "kern.sysv.semmns")
  (sysctl-name "kern.usrstack64")
  (sysctl-name "kern.version")
  (sysctl-name "sysctl.proc_cputype")
  (sysctl-name "vm.loadavg")
  (sysctl-name-prefix "hw.perflevel")
  (sysctl-name-prefix "kern.proc.pgrp.")
  (sysctl-name-prefix "kern.proc.pid.")
  (sysctl-name-prefix "net.routetable.")
)

; a managed runtime reads CPU information through a sysctl that the kernel
; classifies as a write
(allow sysctl-write
  (sysctl-name "kern.grade_cputype"))

(allow iokit-open
  (iokit-registry-entry-class "RootDomainUserClient")
)

; user-information lookups
(allow mach-lookup
  (global-name "com.apple.system.opendirectoryd.libinfo")
)

; semaphores for multiprocessing
(allow ipc-posix-sem)

; OpenMP runtimes register themselves in shared memory
(allow ipc-posix-shm-read-data
  ipc-posix-shm-write-create
  ipc-posix-shm-write-unlink
  (ipc-posix-name-regex #"^/__KMP_REGISTERED_LIB_[0-9]+$"))

(allow mach-lookup
  (global-name "com.apple.PowerManagement.control")
)

; openpty()
(allow pseudo-tty)
(allow file-read* file-write* file-ioctl (literal "/dev/ptmx"))
(allow file-read* file-write*
  (require-all
    (regex #"^/dev/ttys[0-9]+")
    (extension "com.apple.sandbox.pty")))
; terminals opened before entering the sandbox lack the pty extension but
; must still be recognised as terminals
(allow file-ioctl (regex #"^/dev/ttys[0-9]+"))
)SBPL";

// Preferences fragment. It contains no file rules: it only allows reading shared memory under the
// "apple.cfprefs." prefix, looking up the preferences daemon and agent by their global and local
// names, and reading user preferences. Whether reads count as unrestricted is decided by
// reads_unrestricted above.
const std::string_view SEATBELT_PREFERENCES_POLICY = R"SBPL(; preferences IPC, allowed only when reads are unrestricted because it can
; expose data outside the readable roots
(allow ipc-posix-shm-read* (ipc-posix-name-prefix "apple.cfprefs."))
(allow mach-lookup
  (global-name "com.apple.cfprefsd.daemon")
  (global-name "com.apple.cfprefsd.agent")
  (local-name "com.apple.cfprefsd.agent"))
(allow user-preference-read)
)SBPL";

// Platform defaults fragment. It allows reading and existence tests on system library, preference
// and database locations, and mapping executable code only from the listed framework and library
// subpaths, which are repeated in a separate read rule. It covers the standard symlinks, "/"
// itself, the firmlink parents, a fixed set of special and configuration files, many Mach service
// lookups, the standard executable directories and basic terminal devices. /tmp and /var appear
// only as literals for metadata, so their contents are not opened by this fragment. The last two
// rules grant reads, or reads and writes, to paths handed over through the two app-sandbox
// extensions.
const std::string_view SEATBELT_PLATFORM_DEFAULTS_POLICY = R"SBPL(; minimal platform defaults: what a process needs to start and run at all

; standard system locations may be read and tested for existence
(allow file-read* file-test-existence
  (subpath "/Library/Apple")
  (subpath "/Library/Filesystems/NetFSPlugins")
  (subpath "/Library/Preferences/Logging")
  (subpath "/private/var/db/DarwinDirectory/local/recordStore.data")
  (subpath "/private/var/db/timezone")
  (subpath "/usr/lib")
  (subpath "/usr/share")
  (subpath "/Library/Preferences")
  (subpath "/var/db")
  (subpath "/private/var/db"))

; the loader maps system frameworks and libraries
(allow file-map-executable
  (subpath "/Library/Apple/System/Library/Frameworks")
  (subpath "/Library/Apple/System/Library/PrivateFrameworks")
  (subpath "/Library/Apple/usr/lib")
  (subpath "/System/Library/Extensions")
  (subpath "/System/Library/Frameworks")
  (subpath "/System/Library/PrivateFrameworks")
  (subpath "/System/Library/SubFrameworks")
  (subpath "/System/iOSSupport/System/Library/Frameworks")
  (subpath "/System/iOSSupport/System/Library/PrivateFrameworks")
  (subpath "/System/iOSSupport/System/Library/SubFrameworks")
  (subpath "/usr/lib"))
(allow file-read* file-test-existence
  (subpath "/Library/Apple/System/Library/Frameworks")
  (subpath "/Library/Apple/System/Library/PrivateFrameworks")
  (subpath "/Library/Apple/usr/lib")
  (subpath "/System/Library/Frameworks")
  (subpath "/System/Library/PrivateFrameworks")
  (subpath "/System/Library/SubFrameworks")
  (subpath "/System/iOSSupport/System/Library/Frameworks")
  (subpath "/System/iOSSupport/System/Library/PrivateFrameworks")
  (subpath "/System/iOSSupport/System/Library/SubFrameworks")
  (subpath "/usr/lib"))

; guarded vnodes and the container test
(allow system-mac-syscall (mac-policy-name "vnguard"))
(allow system-mac-syscall
  (require-all
    (mac-policy-name "Sandbox")
    (mac-syscall-number 67)))

; the standard symlinks and the firmlink parents of the data volume; "/" is
; read so that processes can find their working directory
(allow file-read-metadata file-test-existence
  (literal "/etc")
  (literal "/tmp")
  (literal "/var")
  (literal "/private/etc/localtime"))
(allow file-read-metadata file-test-existence
  (path-ancestors "/System/Volumes/Data/private"))
(allow file-read* file-test-existence
  (literal "/"))

(allow system-fsctl (fsctl-command FSIOC_CAS_BSDFLAGS))

; standard special files
(allow file-read* file-test-existence
  (literal "/dev/autofs_nowait")
  (literal "/dev/random")
  (literal "/dev/urandom")
  (literal "/private/etc/master.passwd")
  (literal "/private/etc/passwd")
  (literal "/private/etc/protocols")
  (literal "/private/etc/services"))
(allow file-read* file-test-existence file-write-data file-ioctl
  (literal "/dev/null")
  (literal "/dev/zero"))
(allow file-read-data file-test-existence file-write-data
  (subpath "/dev/fd"))
(allow file-read* file-write-data file-ioctl
  (literal "/dev/dtracehelper"))

; configuration directories and the system version
(allow file-read* file-test-existence
  (subpath "/etc")
  (subpath "/private/etc")
  (literal "/System/Library/CoreServices")
  (literal "/System/Library/CoreServices/SystemVersion.plist")
  (literal "/System/Library/CoreServices/SystemVersionCompat.plist"))
(allow file-read-metadata
  (literal "/var")
  (literal "/private/var"))

; platform services
(allow iokit-open (iokit-registry-entry-class "RootDomainUserClient"))
(allow mach-lookup
  (global-name "com.apple.analyticsd")
  (global-name "com.apple.analyticsd.messagetracer")
  (global-name "com.apple.appsleep")
  (global-name "com.apple.bsd.dirhelper")
  (global-name "com.apple.cfprefsd.agent")
  (global-name "com.apple.cfprefsd.daemon")
  (global-name "com.apple.diagnosticd")
  (global-name "com.apple.dt.automationmode.reader")
  (global-name "com.apple.espd")
  (global-name "com.apple.logd")
  (global-name "com.apple.logd.events")
  (global-name "com.apple.runningboard")
  (global-name "com.apple.secinitd")
  (global-name "com.apple.system.DirectoryService.libinfo_v1")
  (global-name "com.apple.system.logger")
  (global-name "com.apple.system.notification_center")
  (global-name "com.apple.system.opendirectoryd.libinfo")
  (global-name "com.apple.system.opendirectoryd.membership")
  (global-name "com.apple.trustd")
  (global-name "com.apple.trustd.agent")
  (global-name "com.apple.xpc.activity.unmanaged")
  (local-name "com.apple.cfprefsd.agent"))
(allow network-outbound (literal "/private/var/run/syslog"))
(allow ipc-posix-shm-read* (ipc-posix-name "apple.shm.notification_center"))
(allow file-read* (literal "/private/var/db/eligibilityd/eligibility.plist"))
(allow mach-lookup
  (global-name "com.apple.audio.audiohald")
  (global-name "com.apple.audio.AudioComponentRegistrar")
  (global-name "com.apple.PowerManagement.control"))

; the minimal executables
(allow file-read-data file-read-metadata
  (subpath "/bin")
  (subpath "/sbin")
  (subpath "/usr/bin")
  (subpath "/usr/sbin")
  (subpath "/usr/libexec"))
(allow file-read* file-test-existence
  (subpath "/Library/Preferences")
  (subpath "/opt/homebrew/lib")
  (subpath "/usr/local/lib"))

; terminal basics
(allow file-read-data (literal "/dev/fd/0") (literal "/dev/fd/1") (literal "/dev/fd/2"))
(allow file-write-data (literal "/dev/fd/1") (literal "/dev/fd/2"))
(allow file-read* file-write-data (literal "/dev/null") (literal "/dev/tty"))
(allow file-read-metadata (literal "/dev") (regex #"^/dev/.*$"))
(allow file-read* file-write* file-ioctl
  (regex #"^/dev/ttys[0-9]+")
  (literal "/dev/ptmx"))

; the firmlink parents under /System/Volumes
(allow file-read-metadata
  (require-all
    (vnode-type DIRECTORY)
    (path-ancestors "/System/Volumes/Data")))

; app-sandbox extensions handed to the process
(allow file-read* (extension "com.apple.app-sandbox.read"))
(allow file-read* file-write* (extension "com.apple.app-sandbox.read-write"))
)SBPL";

// Grants reading under /Applications and reading and writing under both spellings of each
// temporary directory, /tmp and /private/tmp, /var/tmp and /private/var/tmp. Only /tmp also
// receives file-test-existence.
const std::string_view SEATBELT_APPLICATIONS_AND_TMP_POLICY = R"SBPL(
(allow file-read* (subpath "/Applications"))
(allow file-read* file-test-existence file-write* (subpath "/tmp"))
(allow file-read* file-write* (subpath "/private/tmp"))
(allow file-read* file-write* (subpath "/var/tmp"))
(allow file-read* file-write* (subpath "/private/var/tmp"))
)SBPL";

}  // namespace qv::sandboxing
