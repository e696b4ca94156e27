// The queue thread and the SIP thread of the main script object: starting them, their
// bodies, the keep-awake timer and the join when the object goes away.
#include <algorithm>
#include <chrono>

#include "EndingBehind.h"
#include "KeepAwake.h"
#include "kstpluginAPI.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"
#include "talk/base/socketserver.h"
#include "winUtils.h"

namespace {

std::unique_ptr<kst_loft::tamberSipManager> makeTamberSipManager(talk_base::Thread* sipThread,
                                                                 talk_base::MessageHandler* results,
                                                                 talk_base::Thread* queue,
                                                                 SipManagerSettings settings) {
  return std::make_unique<kst_loft::tamberSipManager>(sipThread, results, queue, std::move(settings));
}

std::atomic<kstpluginAPI::CallManagerFactory> callManagerFactory{&makeTamberSipManager};

}  // namespace

void kstpluginAPI::setCallManagerFactory(CallManagerFactory factory) {
  callManagerFactory.store(factory ? factory : &makeTamberSipManager);
}

void kstpluginAPI::enumerateLocalDevices(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "kstpluginAPI::enumerateLocalDevices " << static_cast<const void*>(this);
  talk_base::ThreadManager::SetCurrent(&m_ownMessageThread);
  m_queueLoop.store(talk_base::Thread::Current());
  {
    std::lock_guard lock(m_localListLock);
    m_enumerateLocalDevicesCallback.set(callback);
    // Lists come only at start-up and when a device changes: a later call gets the latest now.
    if (m_lastLocalList) m_enumerateLocalDevicesCallback.invoke({FB::variant(*m_lastLocalList)});
  }
  // The threads start once.
  if (m_threadsStarted) return;
  m_queueThread = std::thread(&kstpluginAPI::runLoop, this);
  m_sipThread = std::thread(&kstpluginAPI::startSIP, this);
  m_threadsStarted = true;
}

void kstpluginAPI::runLoop() {
  LOG(LS_INFO) << "In runLoop";
  talk_base::Thread* loop = queueLoop();
  talk_base::ThreadManager::SetCurrent(loop);
  loop->Run();
  talk_base::ThreadManager::SetCurrent(nullptr);
  LOG(LS_INFO) << "Exit runLoop";
  // After quit this is the object's last owner: the release may end it, here.
  std::shared_ptr<FB::JSAPI> keeper;
  {
    std::lock_guard lock(m_keeperLock);
    m_queueEnded = true;
    keeper = std::move(m_keeper);
  }
}

void kstpluginAPI::QueueEnd::OnMessage(talk_base::Message*) {
  talk_base::Thread::Current()->Quit();
}

void kstpluginAPI::startSIP() {
  runSipThread();
  // Posted after every result of the call manager, so those are all handled first.
  queueLoop()->Post(&m_queueEnd);
}

void kstpluginAPI::runSipThread() {
  LOG(LS_INFO) << "kstpluginAPI::startSIP " << static_cast<const void*>(this);
  m_screenSaverTimeoutSeconds = KST::screenSaverTimeoutSeconds();
  if (m_screenSaverTimeoutSeconds != 0) {
    queueLoop()->PostDelayed(KST::keepAwakeDelayMs(m_screenSaverTimeoutSeconds), this, API_MSG_KEEP_AWAKE);
  }

  SipManagerSettings settings;
  {
    std::lock_guard lock(m_pendingSettingsLock);
    settings.maxBandwidthKbps = m_maxBandwidthKbps;
    settings.customConfigXml = m_callManagerText;
  }

  // An earlier object's SIP stack may still be ending behind its page: this one starts after.
  KST::EndingBehind::waitForOthers(this);

  talk_base::PollSocketServer socketServer;
  talk_base::Thread sipLoop(&socketServer);
  talk_base::ThreadManager::SetCurrent(&sipLoop);
  logActivePowerScheme();

  std::unique_ptr<kst_loft::tamberSipManager> manager =
      callManagerFactory.load()(&sipLoop, this, queueLoop(), std::move(settings));
  {
    // Taken and published under one lock, so a setting given meanwhile is either pending
    // here or finds the call manager.
    std::lock_guard pending(m_pendingSettingsLock);
    manager->singleStream = m_singleStream;
    // Used once: the call manager applies them when its user agent starts.
    manager->keepMeetingFeatures(std::move(m_meetingFeatures));
    m_meetingFeatures.clear();
    std::unique_lock lock(m_callManagerLock);
    m_callManager = manager.get();
  }
  LOG(LS_INFO) << "sipmanager address " << static_cast<const void*>(manager.get());
  // An exit asked for before the call manager existed found nobody to tell.
  if (m_sipExitRequested) manager->postExitSipUA();

  sipLoop.Run();

  LOG(LS_INFO) << "Deleting pjsip manager " << static_cast<const void*>(manager.get());
  // Emptied before the delete, so that no script method posts to it meanwhile.
  {
    std::unique_lock lock(m_callManagerLock);
    m_callManager = nullptr;
  }
  manager.reset();
  talk_base::ThreadManager::SetCurrent(nullptr);

  std::lock_guard lock(m_sipEndedLock);
  m_sipEnded = true;
  m_sipEndedSignal.notify_all();
}

void kstpluginAPI::onKeepAwakeTimer() {
  simulateUserActivity();
  if (talk_base::Thread* loop = queueLoop())
    loop->PostDelayed(KST::keepAwakeDelayMs(m_screenSaverTimeoutSeconds), this, API_MSG_KEEP_AWAKE);
}

void kstpluginAPI::requestSipExit() {
  m_sipExitRequested = true;
  withCallManager([](kst_loft::tamberSipManager& manager) { manager.postExitSipUA(); });
}

void kstpluginAPI::joinAllThreads() {
  LOG(LS_INFO) << "kstpluginAPI::joinAllThreads";
  if (m_threadsStarted && m_endsBehind) {
    // Both loops have ended: the queue thread's release is what brought us here, or the page
    // let go of the object later still. A thread cannot join itself; it is joined later.
    std::thread self;
    for (std::thread* t : {&m_sipThread, &m_queueThread}) {
      if (t->get_id() == std::this_thread::get_id())
        self = std::move(*t);
      else
        t->join();
    }
    m_threadsStarted = false;
    KST::EndingBehind::finish(this, std::move(self));
  } else if (m_threadsStarted) {
    auto sipEndedWithin = [this](std::chrono::milliseconds limit) {
      std::unique_lock lock(m_sipEndedLock);
      return m_sipEndedSignal.wait_for(lock, limit, [this] { return m_sipEnded; });
    };
    // The browser's main thread stays pumped while the SIP thread winds down: one pending
    // main-thread call per 50 ms step.
    if (!sipEndedWithin(std::chrono::milliseconds(1000))) {
      do {
        if (m_host && m_host->isMainThread()) m_host->RunOnePendingCall();
      } while (!sipEndedWithin(std::chrono::milliseconds(50)));
    }
    m_sipThread.join();
    // Stopped only now, so results the call manager posted before it ended are handled.
    queueLoop()->Quit();
    m_queueThread.join();
    m_threadsStarted = false;
  }
  LOG(LS_INFO) << "kstpluginAPI::joinAllThreads"
               << " thread joined";
}
