/*
 * Drives the server process through the framework's application life cycle. The constructor sets
 * up the shared members and installs the error handler, and defineOptions and handleOption record
 * the command line. initialize returns to the start directory, loads and checks the configuration,
 * and sets up CORS, the updater and IP statistics. main then prints help, version or stats, or
 * fixes the instance ID, blocks termination signals and either serves or runs the manager. The
 * worker and traceroute pools are built lazily with call_once. The free functions at the end reach
 * the running application through the framework's instance.
 */
#include "app/KavroServer.h"

#include "admission/ConnectionTracker.h"
#include "app/AllocatorBackgroundThread.h"
#include "app/Config.h"
#include "app/ConfigurationCheck.h"
#include "app/IdleThreadCollector.h"
#include "app/KavroErrorHandler.h"
#include "app/KavroHTTPClientSession.h"
#include "app/ProcessSignals.h"
#include "app/UserAgentFilter.h"
#include "app/Version.h"
#include "http/CorsHeaderGenerator.h"
#include "logging/LevelChannel.h"
#include "logging/LogJsonFormatter.h"
#include "logging/LogstashChannel.h"
#include "logging/SharedSuiteLogger.h"
#include "metrics/Metrics.h"
#include "traceroute/ResultUploader.h"
#include "traceroute/TracerouteDispatcher.h"

#include "KavroSuite/ILogger.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Error.h>
#include <Poco/Format.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/RemoteSyslogChannel.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/UUIDGenerator.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace
{
// The worker pool's minimum equals its maximum, so it never grows past two threads.
const int kWorkerPoolMinThreads = 2;
const int kWorkerPoolMaxThreads = 2;
const int kPoolIdleSeconds = 60;
// Worker threads idle for longer go back to the system at the next collection.
const int kWorkerIdleSeconds = 10;
const int kTraceroutePoolMaxThreads = 32;
// Expiry is in milliseconds: 300000 is five minutes.
const long kSessionCacheSize = 1000000;
const Poco::Timestamp::TimeDiff kSessionExpiryMs = 300000;

// An unreadable current directory gives an empty string; initialize then skips the chdir, and
// loadConfiguration asks for the current directory again.
std::string currentDirectory()
{
    try
    {
        return Poco::Path::current();
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
}
} // namespace

// The error handler and the random generator are set up in the body, after every member is built.
KavroServer::KavroServer()
    : m_connectionTracker(boost::make_shared<ConnectionTracker>())
    , m_metricsUploader(*this)
    , m_upgradeEvent(true)
    , m_instLocker(m_binaryManager, *this)
    , m_excludedAddresses{"0.0.0.0", "127.", "::0.0.0.1", "FE80::"}
    , m_sessionContexts(kSessionCacheSize, kSessionExpiryMs)
    , m_startDirectory(currentDirectory())
    , m_random(256)
{
    // The signal set stays empty until blockTerminationSignals fills it in main.
    sigemptyset(&m_signalSet);
    // Installed for the life of the process; the framework keeps a plain pointer.
    static KavroErrorHandler errorHandler;
    // Installed in the constructor, so the framework routes its threads' exceptions here before
    // any thread starts.
    Poco::ErrorHandler::set(&errorHandler);
    // Seeded without a fixed value, so separate processes draw different sequences.
    m_random.seed();
}

KavroServer::~KavroServer()
{
    // Nothing may outlive what it uses: make sure every thread is gone even
    // when the serving start never ran its shutdown.
    shutdown();
}

// The dynamic_cast of a reference throws std::bad_cast if the running application is not a
// KavroServer.
KavroServer& KavroServer::instance()
{
    return dynamic_cast<KavroServer&>(Poco::Util::Application::instance());
}

// call_once builds the pool exactly once even when several threads ask first at the same moment;
// later calls return the same pool.
Poco::ThreadPool& KavroServer::workerPool()
{
    std::call_once(m_workerPoolMade, [this] {
        m_workerPool.emplace("workerPool", kWorkerPoolMinThreads, kWorkerPoolMaxThreads, kWorkerIdleSeconds);
    });
    return *m_workerPool;
}

// The traceroute pool starts with one thread and grows up to 32, releasing threads idle for 60
// seconds.
Poco::ThreadPool& KavroServer::traceroutePool()
{
    std::call_once(m_traceroutePoolMade, [this] {
        m_traceroutePool.emplace("traceroutePool", 1, kTraceroutePoolMaxThreads, kPoolIdleSeconds);
    });
    return *m_traceroutePool;
}

// The order matters here. The configuration is loaded and its log files checked before the
// framework's initialize sets up logging from it. checkConfiguration runs after that so its
// messages reach the configured log. assignDefaultConfig fixes the API URL before the updater
// builds its addresses from it.
void KavroServer::initialize(Poco::Util::Application& self)
{
    // A daemon is the child of a fork by now, where the allocator's
    // background thread no longer runs.
    AllocatorBackgroundThread::resume();
    // A daemon has been moved to "/" by now; the configuration, relative log
    // paths and the PID file belong to the directory the operator started in.
    if (!m_startDirectory.empty() && chdir(m_startDirectory.c_str()) != 0)
    {
        // The directory may have gone; the search then finds no file there.
    }

    // Only process type 0, which loadConfiguration names "manager", publishes the PID file path in
    // the configuration.
    if (m_processType == 0 && !m_pidFilePath.empty())
        config().setString("application.pidFile", m_pidFilePath);

    m_binaryManager.init();
    loadConfiguration();
    // Before the framework configures logging: a log file that cannot be
    // opened would otherwise fail on the first record, or drop them all.
    if (m_fileConfig)
        checkLogFiles(*m_fileConfig, m_fileConfigPath);
    Poco::Util::ServerApplication::initialize(self);
    checkConfiguration();
    assignDefaultConfig();

    // One domain list feeds both the CORS headers and the cross-domain policy.
    std::vector<std::string> domains = generateAllowedDomains();
    m_corsHeaderGenerator = std::make_unique<CorsHeaderGenerator>(domains);
    generateCrossDomainPolicy(domains);

    // The stats interval is in minutes, 60 when unset.
    m_metricsUploader.setIntervalMinutes(config().getInt("KavroServer.sendStatsInterval", 60));
    try
    {
        m_updater = new KavroServerUpdater(m_binaryManager, m_upgradeEvent);
    }
    catch (const Poco::SyntaxException& e)
    {
        // The updater builds its service addresses from the API URL here.
        // Name the setting, not its value: the URL may carry credentials.
        throw ConfigurationException("KavroServer.apiUrl is not a valid URL: " + e.message());
    }

    // Defaults: collection every 5 minutes, entries idle over 65 minutes dropped, 5-minute window
    // buckets, and the top 5 addresses in metrics.
    m_ipStatsManager.setGcInterval(config().getInt("KavroServer.ipTracking.gcIntervalMinutes", 5));
    m_ipStatsManager.setGcMaxIdleTime(config().getInt("KavroServer.ipTracking.maxIdleAgeMinutes", 65));
    m_ipStatsManager.setTimeBucketSize(config().getInt("KavroServer.ipTracking.slidingWindowBucketLengthMinutes", 5));
    m_ipStatsManager.setMetricsTopIpCount(config().getInt("KavroServer.ipTracking.metricTopIpCount", 5));

    // Set last, once initialization can no longer throw.
    Kavro::ILogger::setLoggerInstance(boost::make_shared<SharedSuiteLogger>());
}

void KavroServer::uninitialize()
{
    Poco::Util::ServerApplication::uninitialize();
}

// Every framework option is copied as is except "pidfile". That one is rebuilt from just its name,
// short name, description and argument, so nothing else the framework attached to it carries over.
void KavroServer::defineOptions(Poco::Util::OptionSet& options)
{
    using Poco::Util::Option;
    // The framework's PID file is removed by whichever process ends, even
    // after a successor has written its own ID there; ours is kept then.
    Poco::Util::OptionSet frameworkOptions;
    Poco::Util::ServerApplication::defineOptions(frameworkOptions);
    for (const auto& option : frameworkOptions)
    {
        if (option.fullName() == "pidfile")
            options.addOption(Option(option.fullName(), option.shortName(), option.description())
                                  .required(false)
                                  .repeatable(false)
                                  .argument(option.argumentName()));
        else
            options.addOption(option);
    }
    options.addOption(Option("help", "h", "display help information on command line arguments").required(false).repeatable(false));
    options.addOption(Option("version", "v", "display version").required(false).repeatable(false));
    // These options have empty descriptions and are kept out of the help text by displayHelp.
    options.addOption(Option("ward", "", "").required(false).repeatable(false));
    options.addOption(Option("parent-pidfile", "", "").required(false).repeatable(false).argument("path"));
    options.addOption(Option("server-id", "", "").required(false).repeatable(false).argument("uuid"));
    options.addOption(Option("stats", "", "").required(false).repeatable(false));
    options.addOption(Option("develop", "d", "development mode: disable forking and updates").required(false).repeatable(false));
}

// The framework sees every option first. A "server-id" that is not valid UUID text throws from the
// UUID constructor. A "parent-pidfile" path is stored as given, while "pidfile" is made absolute
// and written at once.
void KavroServer::handleOption(const std::string& name, const std::string& value)
{
    Poco::Util::ServerApplication::handleOption(name, value);
    if (name == "help")
        m_help = true;
    else if (name == "version")
        m_version = true;
    else if (name == "ward")
        m_processType = 1;
    else if (name == "parent-pidfile")
        m_pidFilePath = value;
    else if (name == "pidfile")
    {
        // Absolute, so that the processes this one starts name the same file.
        m_pidFilePath = Poco::Path(value).absolute().toString();
        m_pidFile.write(m_pidFilePath);
    }
    else if (name == "server-id")
        m_instanceId = boost::make_shared<Poco::UUID>(value);
    else if (name == "stats")
        m_stats = true;
    else if (name == "develop")
        m_develop = true;
}

void KavroServer::displayHelp()
{
    // The framework has no notion of hidden options: list only the visible ones.
    static const std::set<std::string> hidden = {"ward", "parent-pidfile", "server-id", "stats"};
    // Builds a fresh option set of the non-hidden options, so the formatter never sees the hidden
    // ones.
    Poco::Util::OptionSet visible;
    for (const auto& option : options())
    {
        if (!hidden.count(option.fullName()))
            visible.addOption(option);
    }
    Poco::Util::HelpFormatter formatter(visible);
    formatter.setCommand(commandName());
    formatter.setUsage("OPTIONS");
    formatter.setHeader("The Kavro Daemon - Build " + Version::build());
    formatter.format(std::cout);
}

// The channels and formatter are registered before any configuration that names them is read. The
// search tries the application directory, then the start directory, and in each the base name with
// ".properties", ".ini", then ".xml". For example, with base name "srv" and application directory
// "/opt/k/", "/opt/k/srv.properties" comes first. The first file found wins, added at priority 0.
void KavroServer::loadConfiguration()
{
    LevelChannel::registerChannel();
    LogstashChannel::registerChannel();
    LogJsonFormatter::registerFormatter();
    Poco::Net::RemoteSyslogChannel::registerChannel();

    config().setString("application.processType", m_processType == 0 ? "manager" : "server");

    const std::string baseName = Poco::Path(m_binaryManager.getBinaryFileName()).getBaseName();
    // The directory the operator started in (a daemon is in "/" by now).
    const std::string startDirectory = m_startDirectory.empty() ? Poco::Path::current() : m_startDirectory;
    const std::string prefixes[] = {config().getString("application.dir", "") + baseName, startDirectory + baseName};
    for (const auto& prefix : prefixes)
    {
        for (const char* extension : {".properties", ".ini", ".xml"})
        {
            const std::string candidate = prefix + extension;
            // Only an absent file moves on to the next candidate: a file that
            // is there but does not load is a mistake the operator must see.
            m_fileConfig = loadConfigurationFile(candidate);
            if (!m_fileConfig)
                continue;
            config().add(m_fileConfig, 0, false);
            m_fileConfigPath = candidate;
            const Poco::Path path(candidate);
            config().setString("application.configDir", path.parent().toString());
            config().setString("application.configFile", path.getFileName());
            return;
        }
    }

    // With no file, the defaults listen on TCP and UDP ports 5060 and 8080 and log to the console
    // at information level.
    config().setString("application.configDir", config().getString("application.dir", ""));
    config().setString("application.configFile", "");
    config().setString("KavroServer.tcpPorts", "5060,8080");
    config().setString("KavroServer.udpPorts", "5060,8080");
    config().setString("logging.loggers.app.name", "Application");
    config().setString("logging.loggers.app.channel.class", "ConsoleChannel");
    config().setString("logging.loggers.app.channel.pattern", "%Y-%m-%d %H:%M:%S [%P - %I] [%p] %t");
    config().setString("logging.loggers.app.level", "information");
}

// Unknown keys only warn, but every value of the wrong type is gathered and the start stops with
// one exception naming them all.
void KavroServer::checkConfiguration()
{
    // Logged once logging is configured, so that the file named there (a
    // daemon's only log) tells which configuration is in use.
    if (!m_fileConfig)
        poco_information(logger(), "No config file found; using defaults");
    else
        poco_information_f1(logger(), "Loaded config file: %s", m_fileConfigPath);
    if (m_fileConfig)
    {
        for (const auto& warning : unknownKeyWarnings(*m_fileConfig, m_fileConfigPath))
            poco_warning(logger(), warning);
    }
    // A value of the wrong type would otherwise stop the start later with a
    // bare "Syntax error" that names no key.
    const std::vector<std::string> errors = valueTypeErrors(config());
    if (errors.empty())
        return;
    // The errors join with "; ", e.g. "a" and "b" give "a; b".
    std::string text;
    for (const auto& error : errors)
        text += (text.empty() ? "" : "; ") + error;
    throw ConfigurationException(text);
}

std::string KavroServer::assignDefaultConfigValue(const std::string& key, const std::string& defaultValue,
                                                  const Config::ValueProcessor<std::string>& processor, bool required)
{
    std::string result = defaultValue;
    if (config().has(key))
    {
        try
        {
            std::string value = config().getString(key);
            if (!value.empty() && value.back() == '/')
                value.pop_back();
            if (required && value.empty())
                throw Poco::InvalidArgumentException(Poco::format("Config '%s' is required", key));
            result = value;
        }
        catch (const Poco::Exception&)
        {
            poco_warning_f2(logger(), "Cannot read config '%s'. Reverting to default '%s'", key, defaultValue);
            result = defaultValue;
        }
    }
    result = processor(result);
    config().setString(key, result);
    return result;
}

void KavroServer::assignDefaultConfig()
{
    const Config::UrlTrimTrailingSlash trimSlash;
    // The API URL also lands in the global g_kavroApiUrl.
    g_kavroApiUrl = assignDefaultConfigValue(Config::KAVRO_API_URL, "https://www.kavro.example", trimSlash, false);
    assignDefaultConfigValue(Config::KAVRO_API_PORTAL_URL, "https://hostapi.kavro.example", trimSlash, false);
}

// Help, version and stats each answer and return before the instance ID or signals are touched.
int KavroServer::main(const std::vector<std::string>&)
{
    // initialize() has already returned to the start directory.
    if (m_help)
    {
        displayHelp();
        return EXIT_OK;
    }
    if (m_version)
    {
        std::cout << Version::projectVersion() << ' ' << Version::build() << std::endl;
        return EXIT_OK;
    }
    if (m_stats)
    {
        printStatsSnapshot();
        return EXIT_OK;
    }

    poco_information_f3(logger(), "KavroServer version %s (%s) build number %s", Version::majorMinor(),
                        Version::projectVersion(), Version::build());

    fixInstanceId();
    poco_information_f1(logger(), "KavroServer instance ID %s", getServerInstanceId().toString());

    // A block list that fails to compile ends the start with its own exit code.
    if (config().getBool("KavroServer.userAgentFilterEnabled", false) && !compileBlockedUserAgents())
        return EXIT_USER_AGENT_REGEX;

    blockTerminationSignals();

    // Development mode serves at once, bypassing the instance locker.
    if (m_develop)
        return serve();

    // The locker decides the role: a failed init exits with EXIT_SOFTWARE, a non-manager serves,
    // and the manager waits in runManager.
    if (!m_instLocker.init())
        return EXIT_SOFTWARE;
    if (!m_instLocker.isManager())
        return serve();
    return runManager();
}

void KavroServer::printStatsSnapshot()
{
    struct Row
    {
        const char* section;
        const char* member;
        const char* label;
    };
    // Each row names a section, a member and a padded label for the printed line.
    static const Row rows[] = {
        {"system", "loadAverage10Mins", "    loadAverage10Mins: "},
        {"system", "runningProcesses", "     runningProcesses: "},
        {"system", "totalProcesses", "       totalProcesses: "},
        {"system", "cpus", "              numCpus: "},
        {"process", "numThreads", "           numThreads: "},
        {"process", "fdSize", "               fdSize: "},
        {"process", "vmSize", "               vmSize: "},
        {"process", "vmRss", "                vmRss: "},
    };

    std::cout << "Metrics:" << std::endl;
    Metrics metrics(this);
    const Poco::JSON::Object::Ptr document = metrics.getCurrentMetrics();
    // A missing section or member is skipped. loadAverage10Mins is read as a string and every
    // other row as an int.
    for (const Row& row : rows)
    {
        const Poco::JSON::Object::Ptr section = document->getObject(row.section);
        if (!section || !section->has(row.member))
            continue;
        if (std::string(row.member) == "loadAverage10Mins")
            std::cout << row.label << section->getValue<std::string>(row.member) << std::endl;
        else
            std::cout << row.label << section->getValue<int>(row.member) << std::endl;
    }
}

// Precedence: the "server-id" option, then "KavroServer.host.id", then a random UUID. A malformed
// configured value throws from the UUID constructor.
void KavroServer::fixInstanceId()
{
    if (m_instanceId)
        return;
    const std::string configured = config().getString("KavroServer.host.id", "");
    if (configured.empty())
        m_instanceId = boost::make_shared<Poco::UUID>(Poco::UUIDGenerator::defaultGenerator().createRandom());
    else
        m_instanceId = boost::make_shared<Poco::UUID>(configured);
}

// A list that does not compile logs the expression and its cause at fatal level, and main then
// exits.
bool KavroServer::compileBlockedUserAgents()
{
    const std::string expression = blockedUserAgentExpression(g_BlockedUserAgents);
    try
    {
        m_blockedUserAgents.assign(expression);
        return true;
    }
    catch (const std::exception& exc)
    {
        poco_fatal(logger(), "Failed to parse user agent block list:");
        poco_fatal_f1(logger(), "\tRegex: %s", expression);
        const char* cause = exc.what();
        // what() is checked for null before it becomes a string.
        poco_fatal_f1(logger(), "\tCause: %s", std::string(cause ? cause : "Unknown error"));
        return false;
    }
}

void KavroServer::blockTerminationSignals()
{
    const bool debugger = Poco::Environment::has("POCO_ENABLE_DEBUGGER");
    // The wait set is chosen by whether neither the debugger variable nor development mode is in
    // force.
    m_signalSet = ProcessSignals::waitSet(!debugger && !m_develop);
}

// The callback only logs early wake-ups; the locker sees the signal before the shutdown is logged.
int KavroServer::waitForTerminationRequest()
{
    const int signal = ProcessSignals::wait(m_signalSet, [](int rc, int early) {
        poco_information_f2(::logger(), "Sigwait triggered early with error %?d, signal %?d", rc, early);
    });
    m_instLocker.handleSignal(signal);
    poco_information(logger(), "Shutdown Requested.");
    return signal;
}

// In a daemon or service that needs no update, the counterpart is asked to exit gracefully;
// otherwise the locker is stopped. When the exit code requests an update, the binary is relaunched
// with new arguments in the current directory, and the same code is returned.
int KavroServer::runManager()
{
    waitForTerminationRequest();
    // An error report on its way to the API service ends now.
    KavroHTTPClientSession::cancelAll();
    const bool daemon = config().getBool("application.runAsDaemon", false) || config().getBool("application.runAsService", false);
    if (!daemon || m_instLocker.needsUpdate())
        m_instLocker.stop();
    else
        m_instLocker.requestCounterpartGracefulExit("Daemon shutdown requested", true);

    const int exitCode = m_instLocker.getExitCode();
    if (exitCode != InstanceLocker::RETURN_CODE_UPDATE_REQUESTED)
        return exitCode;
    Poco::Process::launch(m_binaryManager.getBinaryPath().toString(), m_instLocker.getNewArgs(true), Poco::Path::current());
    return exitCode;
}

// These free functions reach the running application through the framework's instance, so they
// work only while one exists.
Poco::Logger& logger()
{
    return Poco::Util::Application::instance().logger();
}

Poco::Util::LayeredConfiguration& config()
{
    return Poco::Util::Application::instance().config();
}

// Goes through KavroServer::instance(), so it throws std::bad_cast when the application is not a
// KavroServer.
Poco::Random& rng()
{
    return KavroServer::instance().rng();
}
