/*
 * Stores the logon values and hands them back unchanged and unchecked; MailBox::Login puts in the
 * mailbox and the already translated password before the gateway's login gets the object.
 */
#include "lvwmimap/mailbox.h"

// The strings start empty by themselves; debug would be indeterminate without its initializer.
ZYNprmUserLoginData::ZYNprmUserLoginData() : debug(0) {}

ZYNprmUserLoginData::ZYNprmUserLoginData(const std::string& personalName, int debug,
                                         const std::string& mailbox, const std::string& userName,
                                         const std::string& password)
    : personalName(personalName), debug(debug), mailbox(mailbox), userName(userName), password(password) {}

ZYNprmUserLoginData::ZYNprmUserLoginData(const ZYNprmUserLoginData& other) = default;
ZYNprmUserLoginData& ZYNprmUserLoginData::operator=(const ZYNprmUserLoginData& other) = default;
ZYNprmUserLoginData::~ZYNprmUserLoginData() = default;

// The string getters return references into this object, so a later setter call changes what the
// caller sees.
const std::string& ZYNprmUserLoginData::getPersonalName() const { return personalName; }
int ZYNprmUserLoginData::getDebug() const { return debug; }
const std::string& ZYNprmUserLoginData::getMailbox() const { return mailbox; }
const std::string& ZYNprmUserLoginData::getUserName() const { return userName; }
const std::string& ZYNprmUserLoginData::getPassword() const { return password; }
void ZYNprmUserLoginData::setPersonalName(const std::string& value) { personalName = value; }
void ZYNprmUserLoginData::setDebug(int value) { debug = value; }
void ZYNprmUserLoginData::setMailbox(const std::string& value) { mailbox = value; }
void ZYNprmUserLoginData::setUserName(const std::string& value) { userName = value; }
void ZYNprmUserLoginData::setPassword(const std::string& value) { password = value; }

// Gives 1 or 0; debug is not consulted, as its 0 is a valid setting. One empty string among the
// four is enough for 0.
int ZYNprmUserLoginData::isFilled() const {
  return !personalName.empty() && !mailbox.empty() && !userName.empty() && !password.empty();
}
