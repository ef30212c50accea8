// The page writers of the framed pages. Until a page has its writer it renders
// as the empty text, which the publisher writes as an empty response.
#include "html_renderer.h"

std::string CHTMLRenderer::RenderAddressListPage(CAddressListView*) { return {}; }
std::string CHTMLRenderer::RenderOpenMessagePage(COpenMsgView*) { return {}; }
std::string CHTMLRenderer::RenderTableListPage(CTableListView*) { return {}; }
std::string CHTMLRenderer::RenderButtonBarPage(CButtonBarView*) { return {}; }
std::string CHTMLRenderer::RenderNavBarPage(CNavBarView*) { return {}; }
std::string CHTMLRenderer::RenderMessagePage(CMessageView*) { return {}; }
std::string CHTMLRenderer::RenderLoginPage(CLoginView*) { return {}; }
std::string CHTMLRenderer::RenderTopBarPage(CTopBarView*) { return {}; }
std::string CHTMLRenderer::RenderNewMailPage(CNewMailView*) { return {}; }
std::string CHTMLRenderer::RenderFaxInfoPage(CFaxInfoView*) { return {}; }
