// A folder of the local disk mounted through sshfs (FUSE), with the SFTP server run as a local
// program instead of over ssh: no network, no keys. Its listings can come from a cache, its inode
// numbers are made up by FUSE, and it has no no-replace rename.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"

namespace qztest {

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// A folder of the local disk (`remote`) mounted through sshfs at `mnt`, the SFTP server run as a
// local program instead of over ssh. Unmounted when the object goes.
class SshfsShare {
 public:
  // `serverUser` above 0: the SFTP server runs as that user (the share's files are its own, as
  // the server reports them), as a share of another account on a file server would.
  // `serverArgs`: options of the SFTP server (such as "-P hardlink": a server without links).
  SshfsShare(const std::string& base, const std::string& name, const std::string& options, uid_t serverUser = 0,
             const std::string& serverArgs = "") {
    remote_ = base + "/" + name + "-remote";
    mnt_ = base + "/" + name;
    ::mkdir(remote_.c_str(), 0755);
    if (serverUser > 0 && ::chown(remote_.c_str(), serverUser, serverUser) != 0) {
      why_ = "cannot give the share's folder to user " + std::to_string(serverUser);
      return;
    }
    ::mkdir(mnt_.c_str(), 0755);
    if (::access(kSftpServer, X_OK) != 0) {
      why_ = "no SFTP server (install openssh-sftp-server through scripts/install-deps)";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "no /dev/fuse on this machine";
      return;
    }
    const std::string wrapper = base + "/" + name + "-sftp";
    const std::string as = serverUser > 0 ? "setpriv --reuid=" + std::to_string(serverUser) + " --regid=" +
                                                std::to_string(serverUser) + " --clear-groups "
                                          : "";
    pidFile_ = base + "/" + name + "-sftp.pid";
    qztest::WriteFile(wrapper, "#!/bin/sh\necho $$ > " + pidFile_ + "\nexec " + as + kSftpServer +
                                   (serverArgs.empty() ? "" : " " + serverArgs) + "\n");
    ::chmod(wrapper.c_str(), 0755);
    std::string all = "ssh_command=" + wrapper;
    if (!options.empty()) all += "," + options;
    const qztest::ProcessResult r = qztest::RunProcess({"sshfs", "-o", all, "share:" + remote_, mnt_});
    if (r.ExitCode != 0) {
      why_ = "sshfs cannot mount here (exit " + std::to_string(r.ExitCode) + "): " + r.Err;
      return;
    }
    mounted_ = true;
  }
  ~SshfsShare() {
    if (mounted_) qztest::RunProcess({"fusermount3", "-u", "-z", mnt_});
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& mnt() const { return mnt_; }
  const std::string& remote() const { return remote_; }
  // The process id of the SFTP server (to stop it, as a file server that stops answering); 0 when
  // unknown.
  pid_t ServerPid() const {
    const std::string text = qztest::ReadFile(pidFile_);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

 private:
  std::string remote_, mnt_, why_, pidFile_;
  bool mounted_ = false;
};

}  // namespace qztest
